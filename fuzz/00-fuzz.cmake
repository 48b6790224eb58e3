# wux_fuzz(NAME SOURCES...): a libFuzzer target linked with wux_core.
function(wux_fuzz name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE wux_core)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
