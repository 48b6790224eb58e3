# Shared test support: the simulated app harness.
add_library(wux_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/harness.cpp)
target_include_directories(wux_test_support PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(wux_test_support PUBLIC wux_shell)

# The executable as shipped plus the process test hooks (a context construction that fails on
# request, a script added to every page), loading the same desktop module. Only tests start it;
# the release executable has no hook.
get_property(_wux_test_modules GLOBAL PROPERTY WUX_DESKTOP_MODULES)
add_executable(wux-test ${PROJECT_SOURCE_DIR}/src/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/process_hooks.cpp)
target_include_directories(wux-test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(wux-test PRIVATE wux_shell ${CMAKE_DL_LIBS})
target_link_options(wux-test PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:wux_platform>" "$<TARGET_FILE:wux_base>"
                    "LINKER:--no-whole-archive")
# Named `wux` like the release one (the desktop takes its window class from the name), in a
# folder of its own where the module is found through a link.
set_target_properties(wux-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test-build OUTPUT_NAME wux
                      ENABLE_EXPORTS ON)
add_custom_command(TARGET wux-test POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E create_symlink ../wux-gtk.so ${PROJECT_BINARY_DIR}/test-build/wux-gtk.so)
if(_wux_test_modules)
  add_dependencies(wux-test ${_wux_test_modules})
endif()

# wux_blackbox_test_build(TARGET): the target also drives the test build (WUX_TEST_BIN).
function(wux_blackbox_test_build target)
  add_dependencies(${target} wux-test)
  target_compile_definitions(${target} PRIVATE WUX_TEST_BIN="$<TARGET_FILE:wux-test>")
endfunction()
