# Writes the build identity header at build time (cmake -P), so that a build
# after a commit names that commit. Inputs: SRC (the source tree), OUT (the
# header), IN (its template), VERSION, OS, ARCH. The header is rewritten only
# when the commit changes: the date is then the time of the first build of
# that commit, and a build with nothing new compiles nothing.
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SRC}
  OUTPUT_VARIABLE TRUVEL_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE git_rc)
if(NOT git_rc EQUAL 0 OR NOT TRUVEL_COMMIT MATCHES "^[0-9a-f]+$")
  set(TRUVEL_COMMIT "0000000000000000000000000000000000000000")
endif()
set(TRUVEL_VERSION ${VERSION})
set(TRUVEL_OS ${OS})
set(TRUVEL_ARCH ${ARCH})
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  string(FIND "${old}" "\"${TRUVEL_COMMIT}\"" at)
  string(FIND "${old}" "\"${TRUVEL_VERSION}\"" vat)
  if(at GREATER -1 AND vat GREATER -1)
    return()
  endif()
endif()
string(TIMESTAMP TRUVEL_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${IN} ${OUT} @ONLY)
