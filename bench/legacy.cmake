# Legacy Word, BIFF8 and .xlsx workbooks: in-memory benchmarks, and a tool for
# bench/legacy_compare.sh (beside antiword, catdoc, xls2csv and LibreOffice's csv export).
wux_pkg(LEGACY_BENCH_LIBZIP libzip)
set(_legacy_t ${PROJECT_SOURCE_DIR}/tests/text_extract/legacy)
wux_bench(legacy_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/legacy_bench.cpp
          ${_legacy_t}/cfb_writer.cpp ${_legacy_t}/biff8_writer.cpp ${_legacy_t}/doc_writer.cpp
          ${_legacy_t}/xlsx_writer.cpp ${PROJECT_SOURCE_DIR}/tests/support/zip_writer.cpp
  LIBS wux_text_extract PkgConfig::LEGACY_BENCH_LIBZIP)
add_executable(legacy_tool ${CMAKE_CURRENT_SOURCE_DIR}/legacy_tool.cpp)
target_include_directories(legacy_tool PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(legacy_tool PRIVATE wux_text_extract)
