# The in-memory notifier (every build) and, with the GTK backend, the real-component tests
# under Xvfb and a private D-Bus session (skipped with 77 where Xvfb is missing).
wux_test(gtk_notify_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gtk/notify_memory_test.cpp LIBS wux_test_support)

if(WUX_GTK AND TARGET wux_platform_gtk)
  wux_pkg(WUX_GIO gio-2.0)
  add_executable(gtk_probe ${CMAKE_CURRENT_SOURCE_DIR}/gtk/gtk_probe_main.cpp)
  target_link_libraries(gtk_probe PRIVATE wux_platform_gtk wux_platform)
  add_executable(fake_sni_watcher ${CMAKE_CURRENT_SOURCE_DIR}/gtk/fake_sni_watcher.c)
  target_link_libraries(fake_sni_watcher PRIVATE PkgConfig::WUX_GIO)
  wux_pkg(WUX_X11 x11)
  add_executable(fake_wallpaper ${CMAKE_CURRENT_SOURCE_DIR}/gtk/fake_wallpaper.c)
  target_link_libraries(fake_wallpaper PRIVATE PkgConfig::WUX_X11)

  # In-process backend tests; they need the display that the wrapper provides.
  add_executable(gtk_backend_test ${CMAKE_CURRENT_SOURCE_DIR}/gtk/gtk_backend_test.cpp)
  target_link_libraries(gtk_backend_test PRIVATE wux_platform_gtk wux_platform GTest::gtest GTest::gtest_main)
  target_include_directories(gtk_backend_test PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME gtk_backend COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/with_display.sh $<TARGET_FILE:gtk_backend_test>)

  # The scripts that add a page script run the test build of the executable.
  add_test(NAME gtk_page COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/page_test.sh $<TARGET_FILE:wux-test>)
  add_test(NAME gtk_tray_notify COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/tray_notify_test.sh
           $<TARGET_FILE:gtk_probe> $<TARGET_FILE:fake_sni_watcher>)
  add_test(NAME gtk_tray_register COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/tray_register_test.sh
           $<TARGET_FILE:gtk_probe> $<TARGET_FILE:fake_sni_watcher>)
  add_test(NAME gtk_tray_register_two COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/tray_register_test.sh
           $<TARGET_FILE:gtk_probe> $<TARGET_FILE:fake_sni_watcher> two)
  # Screenshots of these tests stay under the build folder.
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/gtk-shots)
  add_test(NAME gtk_framework COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/framework_test.sh $<TARGET_FILE:wux-test>
           $<TARGET_FILE:fake_sni_watcher> ${PROJECT_BINARY_DIR}/gtk-shots)
  # The desktop integration on the real backend.
  add_test(NAME gtk_desktop COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/desktop_test.sh $<TARGET_FILE:wux-test>
           $<TARGET_FILE:fake_sni_watcher> ${PROJECT_BINARY_DIR}/gtk-shots)
  # The companion under a window manager with workspaces and a compositor that comes and goes.
  foreach(_mode workspaces contrast)
    add_test(NAME gtk_companion_${_mode} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/companion_test.sh ${_mode}
             $<TARGET_FILE:wux-test> $<TARGET_FILE:fake_sni_watcher> $<TARGET_FILE:fake_wallpaper> ${PROJECT_BINARY_DIR}/gtk-shots)
  endforeach()
  # Deep links through the desktop's openers (GIO and xdg-open) on a fresh home.
  add_test(NAME gtk_deeplink COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/deeplink_test.sh $<TARGET_FILE:wux-test>)
  # A page whose web process ends comes back; one that keeps ending stops, and its window still closes.
  add_test(NAME gtk_page_end COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/page_end_test.sh $<TARGET_FILE:wux-test>
           $<TARGET_FILE:fake_sni_watcher> ${PROJECT_BINARY_DIR}/gtk-shots)
  # A page that hangs holds neither its window's close nor a link sent to it.
  add_test(NAME gtk_page_hang COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/page_hang_test.sh $<TARGET_FILE:wux-test>
           $<TARGET_FILE:fake_sni_watcher>)
  # Nothing of the process outlives it: its web engine's processes end with it.
  add_test(NAME gtk_exit COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/exit_test.sh $<TARGET_FILE:wux-test>
           $<TARGET_FILE:fake_sni_watcher>)
  # GTK and WebKit keep allocations until exit; leak reports of a sanitizer build are theirs.
  # Every step of the scripts is bounded; the limits catch a hang. The lighter scripts took at most 27 s
  # beside three busy loops a core.
  set_tests_properties(gtk_backend gtk_page gtk_tray_notify gtk_tray_register gtk_tray_register_two gtk_framework gtk_desktop gtk_exit
                       gtk_deeplink gtk_page_end gtk_page_hang gtk_companion_workspaces gtk_companion_contrast PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  # Several pages and screenshots each: up to 64 s beside three busy loops a core, and gtk_framework and
  # gtk_desktop past 120 s, gtk_companion_workspaces 129 s, at a load of 35-55.
  set_tests_properties(gtk_framework gtk_desktop gtk_companion_workspaces gtk_companion_contrast PROPERTIES TIMEOUT 900)
endif()
