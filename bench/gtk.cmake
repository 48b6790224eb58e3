# The page-bridge benchmark is a script around the real executable under Xvfb; a wrapper
# in the build's bench folder lets `make bench` run it with the others.
# It adds its probe to the page, so it runs the test build of the executable.
if(WUX_GTK AND TARGET wux_platform_gtk AND TARGET wux-test)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/gtk_page_bench
       CONTENT "#!/bin/sh\nFLOOR_PROBE=$<TARGET_FILE:gtk_floor_probe> exec ${CMAKE_CURRENT_SOURCE_DIR}/gtk_page_bench.sh $<TARGET_FILE:wux-test> \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # The fetch bridge on the desktop beside the web view's own fetch of the same URL.
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/gtk_fetch_bench
       CONTENT "#!/bin/sh\nexec ${CMAKE_CURRENT_SOURCE_DIR}/gtk_fetch_bench.sh $<TARGET_FILE:wux-test> \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
# How long the process group outlives a quit, by SIGTERM and by the tray's Quit (the tests'
# fake tray host plays the panel).
if(WUX_GTK AND TARGET wux-test AND TARGET fake_sni_watcher)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/gtk_exit_bench
       CONTENT "#!/bin/sh\nexec ${CMAKE_CURRENT_SOURCE_DIR}/gtk_exit_bench.sh $<TARGET_FILE:wux-test> $<TARGET_FILE:fake_sni_watcher> \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

# The bare engine beside it: the same page loop against a handler that answers at once.
if(WUX_GTK)
  wux_pkg(WUX_GTK_FLOOR_PKGS gtk+-3.0 webkit2gtk-4.1)
  add_executable(gtk_floor_probe ${CMAKE_CURRENT_SOURCE_DIR}/gtk_floor_probe.cpp)
  target_link_libraries(gtk_floor_probe PRIVATE PkgConfig::WUX_GTK_FLOOR_PKGS)
endif()
