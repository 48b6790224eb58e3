# Page text of manual-like PDFs through the page socket beside mutool (bench/pdf_text_compare.sh):
# a writer of the fixtures.
wux_pkg(PDF_TEXT_GEN_QPDF libqpdf)
add_executable(pdf_text_gen ${CMAKE_CURRENT_SOURCE_DIR}/pdf_text_gen.cpp)
target_include_directories(pdf_text_gen PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(pdf_text_gen PRIVATE PkgConfig::PDF_TEXT_GEN_QPDF)
