# The network benchmarks: the live upload of a 200 MB file and a 100 MB body through the fetch
# bridge, each beside the curl command-line tool on the same loopback server. They need the test
# build of the executable and the test settings (the trust of the loopback authority).
if(TARGET wux-test-net AND TARGET wux_net_test_support)
  wux_bench(net_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net_bench.cpp ${PROJECT_SOURCE_DIR}/tests/net/test_hooks.cpp
            LIBS wux_test_support wux_net_test_support GTest::gtest)
  add_dependencies(net_bench wux-test-net)
  target_compile_definitions(net_bench PRIVATE WUX_BIN="$<TARGET_FILE:wux-test-net>")
endif()
