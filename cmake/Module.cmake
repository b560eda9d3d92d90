# truvel_module(NAME DEPS... [PRIVATE_DEPS...] [TEST_DEPS...]): one static
# library per src/ folder, built from every .cc of the folder except
# *_test.cc, and one test binary from the *_test.cc files when there are
# any. DEPS are what the folder's headers need (PUBLIC); PRIVATE_DEPS what
# only its .cc files use. Files are globbed so that adding a file never
# needs an edit here. scripts/check_includes holds the folders to these.
function(truvel_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(truvel_${name} STATIC ${srcs})
    target_include_directories(truvel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(truvel_${name} PRIVATE ${TRUVEL_WARNINGS})
    target_link_libraries(truvel_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    truvel_use_pch(truvel_${name} LIB)
  else()
    add_library(truvel_${name} INTERFACE)
    target_include_directories(truvel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(truvel_${name} INTERFACE ${M_DEPS})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${TRUVEL_WARNINGS})
    target_link_libraries(${name}_test PRIVATE truvel_${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      TRUVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TRUVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    truvel_use_pch(${name}_test TEST)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TRUVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};TRUVEL_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
