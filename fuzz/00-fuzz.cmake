# wux_fuzz(NAME SOURCES...): a libFuzzer target of the document readers.
function(wux_fuzz name)
  wux_sources(_srcs ${ARGN})
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE wux_text_extract)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
