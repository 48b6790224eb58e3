# The virtual clock stepping through many timers, and the control socket's verb path.
wux_bench(platform_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform_bench.cpp LIBS wux_test_support)
