# Precompiled headers: the heavy library headers (nlohmann/json, fmt, and for
# tests gtest and gmock) parsed once per build instead of once per file.
# One precompiled header serves every library of src/, another every test
# binary (both are built with the same flags as their users).
#
# Off by default: measured side by side on the same files, it saves nothing
# here. Our time goes to code generation and sanitizer instrumentation, not
# to parsing; the 125-170 MB precompiled headers cost about as much to load
# into each small file as they save in the few large ones.
option(TRUVEL_PCH "Precompile the heavy library headers" OFF)

set(TRUVEL_PCH_HEADERS
  <nlohmann/json.hpp> <fmt/format.h>
  <functional> <map> <memory> <mutex> <optional> <string> <string_view> <vector>)

if(TRUVEL_PCH)
  # A precompiled header is used only by files compiled with the same
  # macros; some targets get -pthread (so _REENTRANT) from their packages:
  # give it to every one.
  add_compile_options(-pthread)
  # Through a precompiled header, std::string's inlined copies are no longer
  # taken for system code, so g++ 12's false -Warray-bounds reports in them
  # surface: warnings, not errors.
  list(APPEND TRUVEL_WARNINGS -Wno-error=array-bounds)
  add_library(truvel_pch_lib STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cc)
  target_compile_options(truvel_pch_lib PRIVATE ${TRUVEL_WARNINGS})
  target_link_libraries(truvel_pch_lib PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(truvel_pch_lib PRIVATE ${TRUVEL_PCH_HEADERS})

  add_library(truvel_pch_test STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cc)
  target_compile_options(truvel_pch_test PRIVATE ${TRUVEL_WARNINGS})
  target_link_libraries(truvel_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  target_compile_definitions(truvel_pch_test PRIVATE
    TRUVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TRUVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(truvel_pch_test PRIVATE
    ${TRUVEL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Gives `target` the precompiled header of its kind (LIB or TEST).
function(truvel_use_pch target kind)
  if(NOT TRUVEL_PCH)
    return()
  endif()
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM truvel_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM truvel_pch_lib)
  endif()
endfunction()
