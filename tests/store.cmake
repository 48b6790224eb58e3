# The local data store's tests. The secret-service test runs inside a private session
# bus with its own gnome-keyring (tests/store/with_keyring.sh).
wux_test(store_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/store/data_store_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/sessions_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/sessions_load_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/account_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/settings_kv_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/credentials_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/language_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/legacy_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/store/commands_test.cpp
  LIBS wux_test_support)

# Forks children and kills them mid-save; its own binary, so no threads exist at fork.
wux_test(store_crash_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store/crash_test.cpp
  LIBS wux_test_support)

# Needs the bus and keyring that the script starts, so it is not discovered on its own.
add_executable(store_keyring_tests ${CMAKE_CURRENT_SOURCE_DIR}/store/keyring_test.cpp)
target_link_libraries(store_keyring_tests PRIVATE wux_test_support GTest::gtest GTest::gtest_main)
target_include_directories(store_keyring_tests PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
add_test(NAME store_keyring
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/store/with_keyring.sh $<TARGET_FILE:store_keyring_tests>)
# The bus and the keyring start within bounded waits; the limits catch a hang (at most 2 s and 13 s
# beside three busy loops a core).
set_tests_properties(store_keyring PROPERTIES TIMEOUT 600)

# Through the real executable's page socket; the token case runs again inside the keyring script.
wux_test(store_blackbox_tests EXCLUDE StoreBlackBoxKeyring.* SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store/blackbox_test.cpp LIBS wux_test_support)
wux_blackbox(store_blackbox_tests)
add_test(NAME store_blackbox_keyring
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/store/with_keyring.sh $<TARGET_FILE:store_blackbox_tests>
          --gtest_filter=StoreBlackBoxKeyring.*)
set_tests_properties(store_blackbox_keyring PROPERTIES TIMEOUT 600)

# What lies at and beside a database, through the real executable's page socket.
wux_test(store_files_blackbox_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store/files_blackbox_test.cpp LIBS wux_test_support)
wux_blackbox(store_files_blackbox_tests)
