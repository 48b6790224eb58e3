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

# The release executable with a library preloaded that offers it the test builds' settings.
add_library(wux_preloaded_settings MODULE ${CMAKE_CURRENT_SOURCE_DIR}/hardening/preloaded_settings.cpp)
target_compile_options(wux_preloaded_settings PRIVATE -fno-sanitize=all)
target_link_options(wux_preloaded_settings PRIVATE -fno-sanitize=all)
target_link_libraries(wux_preloaded_settings PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(wux_preloaded_settings PROPERTIES PREFIX "")
wux_test(hardening_preload_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hardening/preload_test.cpp LIBS wux_test_support)
wux_blackbox(hardening_preload_test)
add_dependencies(hardening_preload_test wux_preloaded_settings wux-extract-helper)
target_compile_definitions(hardening_preload_test PRIVATE
  WUX_PRELOADED_SETTINGS="$<TARGET_FILE:wux_preloaded_settings>")

# Every release binary (the executable, its helper and the modules it loads) carries none of
# the test builds' settings; the test builds after `--` show the check finds them.
get_property(_release_modules GLOBAL PROPERTY WUX_DESKTOP_MODULES)
get_property(_release_on_demand GLOBAL PROPERTY WUX_ON_DEMAND_MODULES)
set(_release_files $<TARGET_FILE:wux> $<TARGET_FILE:wux-extract-helper>)
foreach(_m IN LISTS _release_modules _release_on_demand)
  list(APPEND _release_files $<TARGET_FILE:${_m}>)
endforeach()
add_test(NAME release_hooks COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/hardening/release_hooks_test.sh ${_release_files}
         -- $<TARGET_FILE:wux-test> $<TARGET_FILE:wux-test-net> $<TARGET_FILE:wux-extract-helper-test>)
set_tests_properties(release_hooks PROPERTIES SKIP_RETURN_CODE 77)
