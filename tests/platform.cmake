# The framework pieces in process: timers and clocks, the control socket's verbs, channels.
file(GLOB WUX_PLATFORM_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/*_test.cpp)
# GLib's key-file reader checks the merged default applications as the desktop's openers read them.
wux_pkg(PLATFORM_TEST_GLIB glib-2.0)
wux_test(platform_test SOURCES ${WUX_PLATFORM_TEST_SOURCES} LIBS wux_test_support PkgConfig::PLATFORM_TEST_GLIB)
# The real headless process driven through its page socket and its control socket.
wux_test(platform_blackbox_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform/blackbox/control_process_test.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/platform/blackbox/pool_process_test.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/platform/blackbox/lanes_process_test.cpp LIBS wux_test_support)
wux_blackbox(platform_blackbox_test)
