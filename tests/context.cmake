wux_pkg(CTX_SODIUM libsodium)
wux_pkg(CTX_BROTLIENC libbrotlienc)
wux_asset_table(fixture_assets ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/assets _wux_fixture_cpp)
wux_test(context_test SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/context/assets_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/context/acl_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/context/config_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/context/services_test.cpp
  LIBS wux_test_support PkgConfig::CTX_SODIUM PkgConfig::CTX_BROTLIENC)
target_sources(context_test PRIVATE ${_wux_fixture_cpp})
target_compile_definitions(context_test PRIVATE WUX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
wux_test(context_process_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/context/process_test.cpp LIBS wux_test_support)
wux_blackbox(context_process_test)
