# Agent tools: edit_file on a large file (Google Benchmark), and a command-line driver
# that bench/tools_compare.sh times beside rg and fd.
wux_bench(tools_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tools_bench.cpp LIBS wux_agent_tools)
add_executable(tools_tool ${CMAKE_CURRENT_SOURCE_DIR}/tools_tool.cpp)
target_link_libraries(tools_tool PRIVATE wux_agent_tools)
