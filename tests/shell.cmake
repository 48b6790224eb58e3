wux_test(base_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/base/base_test.cpp LIBS wux_base)
wux_test(shell_test SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/shell/dispatch_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shell/logging_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shell/setup_test.cpp
  LIBS wux_test_support)
wux_test(process_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell/process_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shell/single_instance_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shell/bounds_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shell/command_bounds_test.cpp
  LIBS wux_test_support)
wux_blackbox(process_test)
wux_blackbox_test_build(process_test)
