# Document extraction benchmarks (see extract_compare.sh for the peer tools).
wux_bench(extract_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extract_bench.cpp ${PROJECT_SOURCE_DIR}/tests/text_extract/pdf_fixture.cpp
          ${PROJECT_SOURCE_DIR}/tests/text_extract/helper_hooks.cpp
  LIBS wux_agent_tools)
target_compile_definitions(extract_bench PRIVATE WUX_BENCH_EXTRACT_HELPER="$<TARGET_FILE:wux-extract-helper>")
add_dependencies(extract_bench wux-extract-helper)

# One extraction per process, timed beside the peers by extract_compare.sh.
add_executable(extract_tool ${CMAKE_CURRENT_SOURCE_DIR}/extract_tool.cpp
               ${PROJECT_SOURCE_DIR}/tests/text_extract/helper_hooks.cpp)
target_include_directories(extract_tool PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(extract_tool PRIVATE wux_agent_tools)
target_compile_definitions(extract_tool PRIVATE WUX_BENCH_EXTRACT_HELPER="$<TARGET_FILE:wux-extract-helper>")
add_dependencies(extract_tool wux-extract-helper)
