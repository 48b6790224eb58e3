# The local data store's tests. The secret-service test runs inside a private session
# bus with its own gnome-keyring (tests/store/with_keyring.sh).
wux_test(store_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/store/data_store_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/sessions_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/account_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/settings_kv_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/credentials_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/language_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/legacy_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/commands_test.cpp
  LIBS wux_test_support)
