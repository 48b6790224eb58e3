# Agent file tools: glob, walk, grep, listing, opening, shell, log tail, file commands.
wux_test(tools_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tools/glob_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tools/grep_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tools/list_open_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tools/shell_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tools/log_tail_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tools/file_ops_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tools/commands_test.cpp
  LIBS wux_agent_tools wux_test_support)

wux_test(tools_blackbox_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tools/blackbox_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/shell_blackbox_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/write_blackbox_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/pool_blackbox_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/read_file_text_reply_test.cpp LIBS wux_test_support)
wux_blackbox(tools_blackbox_tests)
wux_blackbox_test_build(tools_blackbox_tests)
