# The notification panel kit in process, through its four functions on the simulated host.
wux_test(xnk_kit_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xnk/kit_test.cpp LIBS xnk nlohmann_json::nlohmann_json)
wux_test(xnk_startup_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xnk/startup_test.cpp LIBS xnk nlohmann_json::nlohmann_json)

# The kit on the real desktop host under Xvfb with a private D-Bus (skipped with 77 where
# Xvfb or the X tools are missing); the screenshot goes to xnk-artifacts in the build folder.
if(WUX_GTK AND TARGET wux_platform_gtk)
  wux_pkg(WUX_XNK_GIO gio-2.0)
  add_executable(xnk_probe ${CMAKE_CURRENT_SOURCE_DIR}/xnk/xnk_probe_main.cpp)
  target_link_libraries(xnk_probe PRIVATE wux_platform_gtk wux_platform xnk)
  add_executable(fake_file_manager ${CMAKE_CURRENT_SOURCE_DIR}/xnk/fake_file_manager.c)
  target_link_libraries(fake_file_manager PRIVATE PkgConfig::WUX_XNK_GIO)
  add_test(NAME xnk_desktop COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/xnk/desktop_test.sh $<TARGET_FILE:xnk_probe>
           $<TARGET_FILE:fake_file_manager> ${CMAKE_BINARY_DIR}/xnk-artifacts)
  # Screenshots read back step by step, each step with its own bounded wait: 14-22 s on an idle machine,
  # 70 s beside three busy loops a core. The limit is for a hang.
  set_tests_properties(xnk_desktop PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

# The kit's cards black-box: the page shows them, the control socket scrolls and reads them.
wux_test(xnk_blackbox_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xnk/blackbox_test.cpp LIBS wux_test_support)
wux_blackbox(xnk_blackbox_test)
