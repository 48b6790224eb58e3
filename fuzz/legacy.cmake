# Compound files, legacy Word, BIFF8 workbooks and .xlsx workbooks.
wux_fuzz(legacy_compound_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/legacy_compound_fuzz.cpp)
wux_fuzz(legacy_word_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/legacy_word_fuzz.cpp)
wux_fuzz(legacy_biff8_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/legacy_biff8_fuzz.cpp)
wux_pkg(LEGACY_FUZZ_LIBZIP libzip)
wux_fuzz(legacy_xlsx_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/legacy_xlsx_fuzz.cpp ${PROJECT_SOURCE_DIR}/tests/support/zip_writer.cpp)
target_include_directories(legacy_xlsx_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(legacy_xlsx_fuzz PRIVATE PkgConfig::LEGACY_FUZZ_LIBZIP)
