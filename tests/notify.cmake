# The notification kit bridge, update notifications and push, black-box through the
# executable's page and control sockets.
wux_test(notify_blackbox_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/notify/blackbox_test.cpp LIBS wux_test_support)
wux_blackbox(notify_blackbox_tests)

# On the real backend under Xvfb with dunst (skipped with 77 where they are missing).
if(WUX_GTK AND TARGET wux_platform_gtk)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/gtk-shots)
  add_test(NAME gtk_notify COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gtk/notify_test.sh $<TARGET_FILE:wux-test>
           ${PROJECT_BINARY_DIR}/gtk-shots)
  # 5 s on a quiet machine, 17 s beside three busy loops a core; the limit catches a hang.
  set_tests_properties(gtk_notify PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

# In process: what the kit's cards cannot produce.
wux_test(notify_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop/support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/notify/bridge_test.cpp
         LIBS wux_test_support)
