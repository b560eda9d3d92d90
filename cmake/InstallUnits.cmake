# Run by `cmake --install` (and by cpack's staging install): writes the two
# user units for the programs' installed paths, which only the install
# prefix in force at that moment tells, and installs them. Needs
# TRUVEL_UNIT_GEN, TRUVEL_UNIT_BUILD_DIR, TRUVEL_BINDIR and
# TRUVEL_USER_UNIT_DIR (empty: lib/systemd/user under /usr and /usr/local,
# where the user manager looks; share/systemd/user elsewhere, which it
# finds as $XDG_DATA_HOME/systemd/user for a prefix of ~/.local).
set(unit_dir "${TRUVEL_USER_UNIT_DIR}")
if(unit_dir STREQUAL "")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(unit_dir "lib/systemd/user")
  else()
    set(unit_dir "share/systemd/user")
  endif()
endif()
file(MAKE_DIRECTORY "${TRUVEL_UNIT_BUILD_DIR}")
foreach(pair "runtime;truvel-runtime" "daemon;truvel")
  list(GET pair 0 kind)
  list(GET pair 1 prog)
  if(prog STREQUAL "truvel")
    set(unit "truvel.service")
  else()
    set(unit "truvel-runtime.service")
  endif()
  execute_process(
    COMMAND "${TRUVEL_UNIT_GEN}" ${kind} "${CMAKE_INSTALL_PREFIX}/${TRUVEL_BINDIR}/${prog}"
    OUTPUT_FILE "${TRUVEL_UNIT_BUILD_DIR}/${unit}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "unit_gen ${kind}: ${rc}")
  endif()
  file(INSTALL "${TRUVEL_UNIT_BUILD_DIR}/${unit}"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/${unit_dir}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
