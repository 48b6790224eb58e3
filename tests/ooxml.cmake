# Office package reading; libzip writes the test packages independently of our reader.
wux_pkg(OOXML_TEST_LIBZIP libzip)
wux_test(ooxml_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/support/zip_writer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/ooxml/xml_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/ooxml/package_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/ooxml/body_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/ooxml/math_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/ooxml/numbering_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/ooxml/extract_test.cpp
  LIBS wux_text_extract PkgConfig::OOXML_TEST_LIBZIP)
# Through the simulated page.
wux_test(ooxml_page_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/support/zip_writer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/ooxml/page_test.cpp
  LIBS wux_test_support PkgConfig::OOXML_TEST_LIBZIP)
