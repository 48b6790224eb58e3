# Hostile pages, files and peers: the process answers every call once and stays up.
wux_test(hardening_test SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/hardening/line_server_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/hardening/scope_test.cpp
  LIBS wux_test_support)
wux_test(hardening_blackbox_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hardening/blackbox_test.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/hardening/page_socket_test.cpp LIBS wux_test_support)
wux_blackbox(hardening_blackbox_test)
wux_blackbox(hardening_test)

# An extraction helper a document has taken over, started by the test build in place of the
# real one: its answers lie about their sizes or change once they are out.
add_executable(wux-hostile-helper ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/hostile_helper.cpp)
wux_test(hardening_helper_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hardening/helper_answer_test.cpp
  LIBS wux_test_support)
wux_blackbox(hardening_helper_test)
wux_blackbox_test_build(hardening_helper_test)
add_dependencies(hardening_helper_test wux-hostile-helper)
target_compile_definitions(hardening_helper_test PRIVATE WUX_HOSTILE_HELPER="$<TARGET_FILE:wux-hostile-helper>")
# Every storm at once from pages of their own; the databases are checked with SQLite itself.
wux_pkg(SOAK_SQLITE3 sqlite3)
wux_test(hardening_soak_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hardening/soak_test.cpp
         LIBS wux_test_support PkgConfig::SOAK_SQLITE3)
wux_blackbox(hardening_soak_test)
