# Ordered session saves beside the unordered ones they replaced, and the peak memory of a
# large fs read (bench/fs_read_peak.sh, around the real executable).
wux_bench(saves_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/saves_bench.cpp LIBS wux_test_support)
