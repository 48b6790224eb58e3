# Compound files, legacy Word and Excel, workbooks of both kinds. libzip writes the test
# packages independently of our ZIP reader.
wux_pkg(LEGACY_TEST_LIBZIP libzip)
wux_test(legacy_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/legacy/cfb_writer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/legacy/biff8_writer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/legacy/doc_writer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/legacy/sheet_text_test.cpp
  LIBS wux_core PkgConfig::LEGACY_TEST_LIBZIP)
