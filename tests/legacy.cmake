# Compound files, legacy Word and Excel, workbooks of both kinds. The tests write their own
# compound files, BIFF8 streams and Word streams; libzip writes the test packages
# independently of our ZIP reader.
wux_pkg(LEGACY_TEST_LIBZIP libzip)
set(_legacy ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/legacy)
wux_test(legacy_tests
  SOURCES
    ${_legacy}/cfb_writer.cpp
    ${_legacy}/biff8_writer.cpp
    ${_legacy}/doc_writer.cpp
    ${_legacy}/xlsx_writer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/zip_writer.cpp
    ${_legacy}/sheet_text_test.cpp
    ${_legacy}/compound_file_test.cpp
    ${_legacy}/dispatch_test.cpp
    ${_legacy}/xls_test.cpp
    ${_legacy}/doc_test.cpp
    ${_legacy}/xlsx_test.cpp
    ${_legacy}/fixtures_test.cpp
  LIBS wux_text_extract PkgConfig::LEGACY_TEST_LIBZIP)
target_compile_definitions(legacy_tests PRIVATE WUX_LEGACY_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/legacy")
wux_test(legacy_process_test
  SOURCES
    ${_legacy}/legacy_process_test.cpp
    ${_legacy}/cfb_writer.cpp
    ${_legacy}/doc_writer.cpp
    ${_legacy}/biff8_writer.cpp
    ${_legacy}/xlsx_writer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/zip_writer.cpp
  LIBS wux_test_support PkgConfig::LEGACY_TEST_LIBZIP)
target_compile_definitions(legacy_process_test PRIVATE WUX_LEGACY_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/legacy")
wux_blackbox(legacy_process_test)
