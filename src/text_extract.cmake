# Document text extraction (plain text, RTF, PDF, legacy Office, Office packages), the pool
# of helper processes that parse documents, and the PDF operations.
wux_pkg(EXTRACT_DEPS uchardet icu-uc icu-i18n libqpdf poppler-cpp)
# The ZIP reader of Office packages inflates whole parts with libdeflate, streaming with zlib.
wux_pkg(EXTRACT_ZLIB zlib libdeflate)
wux_library(wux_text_extract
  SOURCES
    text_extract/encoding.cpp
    text_extract/encoding.h
    text_extract/extract_document.cpp
    text_extract/legacy_doc/chp.cpp
    text_extract/legacy_doc/chp.h
    text_extract/legacy_doc/compound_file.cpp
    text_extract/legacy_doc/compound_file.h
    text_extract/legacy_doc/legacy_extract.cpp
    text_extract/legacy_doc/legacy_extract.h
    text_extract/legacy_doc/lists.cpp
    text_extract/legacy_doc/lists.h
    text_extract/legacy_doc/word.cpp
    text_extract/legacy_doc/word.h
    text_extract/ooxml/body.cpp
    text_extract/ooxml/body.h
    text_extract/ooxml/math.cpp
    text_extract/ooxml/math.h
    text_extract/ooxml/number_format.cpp
    text_extract/ooxml/number_format.h
    text_extract/ooxml/numbering.cpp
    text_extract/ooxml/numbering.h
    text_extract/ooxml/package.cpp
    text_extract/ooxml/package.h
    text_extract/ooxml/package_extract.cpp
    text_extract/ooxml/package_extract.h
    text_extract/ooxml/workbook.cpp
    text_extract/ooxml/workbook.h
    text_extract/ooxml/xlsx_fallback.cpp
    text_extract/ooxml/xlsx_fallback.h
    text_extract/ooxml/xlsx_reader.cpp
    text_extract/ooxml/xlsx_reader.h
    text_extract/ooxml/xml.cpp
    text_extract/ooxml/xml.h
    text_extract/ooxml/zip.cpp
    text_extract/ooxml/zip.h
    text_extract/pool.cpp
    text_extract/pool.h
    text_extract/rtf.cpp
    text_extract/rtf.h
    text_extract/spreadsheet/biff8.cpp
    text_extract/spreadsheet/biff8.h
    text_extract/spreadsheet/sheet_text.cpp
    text_extract/spreadsheet/sheet_text.h
    text_extract/survey.cpp
    text_extract/survey.h
    text_extract/symbol_font.cpp
    text_extract/symbol_font.h
    text_extract/text_extract.cpp
    text_extract/text_extract.h
    pdf_ops.cpp
    pdf_ops.h
    pdf_ops_jobs.cpp
    pdf_ops_qpdf.cpp
    pdf_ops_qpdf.h
  LINKS wux_platform
  PACKAGES PkgConfig::EXTRACT_DEPS PkgConfig::EXTRACT_ZLIB)

# qpdf's headers do not build as C++23 under clang (the fuzz preset); this file is C++17.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/pdf_ops_qpdf.cpp PROPERTIES COMPILE_OPTIONS "-std=c++17")

# The helper process that parses documents; it sits beside the app's executable.
wux_sources(_helper text_extract/extract_helper_main.cpp)
add_executable(wux-extract-helper ${_helper})
target_link_libraries(wux-extract-helper PRIVATE wux_text_extract)
set_target_properties(wux-extract-helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
wux_record_unit(wux-extract-helper SOURCES ${_helper} LINKS wux_text_extract)
