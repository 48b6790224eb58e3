# Shared test support: the simulated app harness.
add_library(wux_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/harness.cpp)
target_include_directories(wux_test_support PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(wux_test_support PUBLIC wux_shell)

# The executable as shipped plus the process test settings (a context construction that fails
# on request, a script added to every page), loading the same modules. Only tests start it; the
# release executable has no such setting. Named `wux` like the release one (the desktop takes its
# window class from the name), in a folder of its own where the modules are found through links.
wux_app_executable(wux-test MODULE_LINKS SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/support/process_hooks.cpp)
set_target_properties(wux-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test-build OUTPUT_NAME wux)

# wux_blackbox_test_build(TARGET): the target also drives the test build (WUX_TEST_BIN).
function(wux_blackbox_test_build target)
  add_dependencies(${target} wux-test)
  target_compile_definitions(${target} PRIVATE WUX_TEST_BIN="$<TARGET_FILE:wux-test>")
endfunction()
