# The desktop integration: in-process on the simulated desktop, and black-box through the
# executable's page socket and control socket.
wux_test(desktop_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/desktop/support.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/desktop/close_policy_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/desktop/companion_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/desktop/shell_events_test.cpp
  LIBS wux_test_support)

wux_test(desktop_blackbox_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/desktop/blackbox_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/desktop/driven_test.cpp
  LIBS wux_test_support)
wux_blackbox(desktop_blackbox_tests)
