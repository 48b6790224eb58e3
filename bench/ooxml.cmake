# Office package extraction beside docx2txt and pandoc (bench/ooxml_compare.sh).
wux_pkg(OOXML_BENCH_LIBZIP libzip)
wux_bench(ooxml_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ooxml_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/zip_writer.cpp
  LIBS wux_text_extract PkgConfig::OOXML_BENCH_LIBZIP)
add_executable(ooxml_tool ${CMAKE_CURRENT_SOURCE_DIR}/ooxml_tool.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/zip_writer.cpp)
target_include_directories(ooxml_tool PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ooxml_tool PRIVATE wux_text_extract PkgConfig::OOXML_BENCH_LIBZIP)
