# Shared test support: the simulated app harness.
add_library(wux_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/harness.cpp)
target_include_directories(wux_test_support PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(wux_test_support PUBLIC wux_core wux_context)
