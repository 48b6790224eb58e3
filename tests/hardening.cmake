# Hostile pages, files and peers: the process answers every call once and stays up.
wux_test(hardening_test SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/hardening/line_server_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/hardening/scope_test.cpp
  LIBS wux_test_support)
wux_test(hardening_blackbox_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hardening/blackbox_test.cpp LIBS wux_test_support)
wux_blackbox(hardening_blackbox_test)
wux_blackbox(hardening_test)
