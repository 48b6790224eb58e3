# The network tests: the HTTP client, the live upload, the fetch bridge and the updater against
# HTTPS servers of our own on loopback. Every executable here links the test settings
# (net/test_hooks.cpp), which the release executable never has.
wux_pkg(NET_OPENSSL openssl)
add_library(wux_net_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/https_server.cpp)
target_include_directories(wux_net_test_support PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(wux_net_test_support PUBLIC PkgConfig::NET_OPENSSL Threads::Threads)

wux_test(net_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/net/test_hooks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/net/upload_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/net/fetch_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/net/updater_test.cpp
  LIBS wux_test_support wux_net_test_support)

# The executable as shipped plus the test settings: trusts the test's authority and updater key.
wux_app_executable(wux-test-net MODULE_LINKS SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net/test_hooks.cpp)
# The same with a later version: the update that the updater tests install. It is nothing
# else, so it is linked without debug information (a few MB of program instead of over 120).
wux_app_executable(wux-test-net-next MODULE_LINKS SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net/test_hooks.cpp)
target_compile_definitions(wux-test-net-next PRIVATE WUX_TEST_VERSION="9.9.9")
target_link_options(wux-test-net-next PRIVATE "LINKER:--strip-debug")
# The set the updater tests install into a folder of their own and replace: the test build and
# the extraction helper without their debug information, copied again only when one changed.
set(_installed ${CMAKE_CURRENT_BINARY_DIR}/updater-installed)
add_custom_command(
  OUTPUT ${_installed}/wux ${_installed}/wux-extract-helper
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_installed}
  COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:wux-test-net> ${_installed}/wux
  COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:wux-extract-helper> ${_installed}/wux-extract-helper
  DEPENDS wux-test-net wux-extract-helper
  COMMENT "Copying the updater tests' installed set without debug information"
  VERBATIM)
add_custom_target(net_updater_installed DEPENDS ${_installed}/wux ${_installed}/wux-extract-helper)
add_dependencies(net_tests wux-test-net wux-test-net-next wux-extract-helper net_updater_installed)
target_compile_definitions(net_tests PRIVATE WUX_TEST_NET_BIN="$<TARGET_FILE:wux-test-net>"
  WUX_TEST_NET_NEXT_BIN="$<TARGET_FILE:wux-test-net-next>" WUX_INSTALLED_BIN="${_installed}/wux"
  WUX_INSTALLED_HELPER_BIN="${_installed}/wux-extract-helper")
# The black-box cases drive the test build of the executable.
target_compile_definitions(net_tests PRIVATE WUX_BIN="$<TARGET_FILE:wux-test-net>")
