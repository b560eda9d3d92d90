# Installing and packaging: `cmake --install` puts both programs, their
# user units and their manual pages under the prefix; `cpack -G DEB` (or
# `ninja package`) makes the Debian package, whose dependencies
# dpkg-shlibdeps reads off the programs' shared libraries.
include(GNUInstallDirs)

set(TRUVEL_USER_UNIT_DIR "" CACHE STRING
  "Folder of the user units, relative to the prefix (empty: chosen by the prefix)")

# The units are written by our own code, so the installed ones say what
# `service install` would.
add_executable(truvel_unit_gen ${PROJECT_SOURCE_DIR}/packaging/unit_gen.cc)
target_compile_options(truvel_unit_gen PRIVATE ${TRUVEL_WARNINGS})
target_link_libraries(truvel_unit_gen PRIVATE truvel_platform)

# The manual pages, written as such in packaging/man: the release name
# filled in, then gzipped as Debian ships them.
set(man_dir ${PROJECT_BINARY_DIR}/man)
set(man_pages "")
foreach(page truvel-runtime.1 truvel.1 truvel-seat.5)
  set(src ${PROJECT_SOURCE_DIR}/packaging/man/${page})
  add_custom_command(
    OUTPUT ${man_dir}/${page}.gz
    COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/manpage.sh ${src}
            v${PROJECT_VERSION} ${man_dir}/${page}.gz
    DEPENDS ${src} ${PROJECT_SOURCE_DIR}/packaging/manpage.sh
    COMMENT "Manual page ${page}"
    VERBATIM)
  list(APPEND man_pages ${man_dir}/${page}.gz)
endforeach()
# The package's changelog, gzipped as Debian policy has it.
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/packaging/changelog
          ${PROJECT_BINARY_DIR}/doc/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(man ALL DEPENDS ${man_pages} ${PROJECT_BINARY_DIR}/doc/changelog.gz
  truvel_unit_gen)

install(TARGETS truvel-runtime truvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(page ${man_pages})
  string(REGEX MATCH "[0-9]\\.gz$" section ${page})
  string(SUBSTRING ${section} 0 1 section)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/truvel-runtime
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(CODE "
  set(TRUVEL_UNIT_GEN \"$<TARGET_FILE:truvel_unit_gen>\")
  set(TRUVEL_UNIT_BUILD_DIR \"${PROJECT_BINARY_DIR}/units\")
  set(TRUVEL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TRUVEL_USER_UNIT_DIR \"${TRUVEL_USER_UNIT_DIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallUnits.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME truvel-runtime)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR truvel)
set(CPACK_PACKAGE_CONTACT "truvel-runtime maintainers <maintainers@truvel.invalid>"
  CACHE STRING "The package's maintainer")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "headless supervisor for agent seats, with its local daemon truvel")
set(CPACK_PACKAGE_DESCRIPTION
  "truvel-runtime runs one agent turn per inbox message of each seat declared in
its seats folder and publishes the answers, through the local truvel daemon
(truvel daemon), which keeps the inboxes in an embedded store. Both run as
systemd user services: see truvel-runtime service install.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS systemd)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/package)
include(CPack)

# Every manual page renders without a warning and within 80 columns
# (skipped where man is not installed).
add_test(NAME man_pages
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/check_man.sh ${PROJECT_SOURCE_DIR}/packaging/man)
set_tests_properties(man_pages PROPERTIES SKIP_RETURN_CODE 77)

# The package made and checked from this tree, a few seconds: in release
# builds only, whose programs are the ones a package ships.
if(NOT TRUVEL_SANITIZE)
  add_test(NAME package_check
    COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/check_package.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(package_check PROPERTIES LABELS package)
endif()
