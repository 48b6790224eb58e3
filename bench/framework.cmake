# The menu area's appends on menus that hold their nodes many times, at the bounds.
wux_bench(framework_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/framework_bench.cpp LIBS wux_test_support)
