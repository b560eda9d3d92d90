# Every fuzz target of fuzz/ built by the normal build too, with
# fuzz/replay_main.cc in place of libFuzzer, and run as one test per target
# over its seeds (fuzz/seeds/<name>) and the inputs that once broke it
# (fuzz/crashes/<name>). Inputs of faults not mended yet wait in
# fuzz/known/<name>: their test is listed but disabled, so that it shows
# without failing, and is enabled by moving the inputs to crashes/.
file(GLOB truvel_fuzz_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cc)
add_library(truvel_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
target_compile_options(truvel_fuzz_replay_main PRIVATE ${TRUVEL_WARNINGS})
set(fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
foreach(src ${truvel_fuzz_sources})
  get_filename_component(target ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${target})
  add_executable(${target}_replay ${src} $<TARGET_OBJECTS:truvel_fuzz_replay_main>)
  target_compile_options(${target}_replay PRIVATE ${TRUVEL_WARNINGS})
  target_link_libraries(${target}_replay PRIVATE truvel_cli truvel_daemon)
  add_test(NAME fuzz_${name} COMMAND ${target}_replay
    ${fuzz_dir}/seeds/${name} ${fuzz_dir}/crashes/${name})
  if(IS_DIRECTORY ${fuzz_dir}/known/${name})
    add_test(NAME fuzz_${name}_known COMMAND ${target}_replay
      ${fuzz_dir}/known/${name})
    set_tests_properties(fuzz_${name}_known PROPERTIES DISABLED TRUE)
  endif()
endforeach()
