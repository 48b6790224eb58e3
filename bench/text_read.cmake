# Whole-text reads of large documents through the page socket (bench/text_read_compare.sh):
# a tool that writes the .doc, .docx and UTF-8 fixtures. The memory-file copies many windows
# of one large file read at once hold: bench/text_read_parallel_peak.sh.
add_executable(text_read_tool ${CMAKE_CURRENT_SOURCE_DIR}/text_read_tool.cpp
               ${PROJECT_SOURCE_DIR}/tests/text_extract/legacy/cfb_writer.cpp
               ${PROJECT_SOURCE_DIR}/tests/text_extract/legacy/doc_writer.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/zip_writer.cpp)
target_include_directories(text_read_tool PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(text_read_tool PRIVATE wux_text_extract PkgConfig::OOXML_BENCH_LIBZIP)
