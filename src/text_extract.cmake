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
    text_extract/helper_loop.cpp
    text_extract/helper_loop.h
    text_extract/helper_wire.cpp
    text_extract/helper_wire.h
    text_extract/job_module.h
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
    text_extract/liveness.cpp
    text_extract/liveness.h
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
    text_extract/shared_bytes.cpp
    text_extract/shared_bytes.h
    text_extract/spreadsheet/biff8.cpp
    text_extract/spreadsheet/biff8.h
    text_extract/spreadsheet/sheet_text.cpp
    text_extract/spreadsheet/sheet_text.h
    text_extract/survey.cpp
    text_extract/survey.h
    text_extract/symbol_font.cpp
    text_extract/symbol_font.h
    text_extract/test_hooks.h
    text_extract/text_extract.cpp
    text_extract/text_extract.h
    pdf_ops.cpp
    pdf_ops.h
    pdf_ops_commands.cpp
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

# The job switch as the module wux-extract.so, for the app's in-process fallback
# (text_extract/job_module.h): the library's objects with their symbols hidden, so the module
# runs its own copies, and the framework's symbols taken from the executable.
wux_sources(_jobs_module text_extract/job_module.cpp)
add_library(wux_extract MODULE ${_jobs_module})
target_include_directories(wux_extract PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(wux_extract PRIVATE $<TARGET_FILE:wux_text_extract> PkgConfig::EXTRACT_DEPS
                      PkgConfig::EXTRACT_ZLIB fmt::fmt nlohmann_json::nlohmann_json)
target_link_options(wux_extract PRIVATE "LINKER:--exclude-libs,ALL")
add_dependencies(wux_extract wux_text_extract)
set_target_properties(wux_extract PROPERTIES PREFIX "" OUTPUT_NAME wux-extract
                      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
wux_record_unit(wux_extract SOURCES ${_jobs_module} LINKS wux_text_extract)
set_property(GLOBAL APPEND PROPERTY WUX_ON_DEMAND_MODULES wux_extract)
