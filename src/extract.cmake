# Document text extraction and the PDF commands.
wux_pkg(WUX_EXTRACT_DEPS uchardet icu-uc icu-i18n libqpdf poppler-cpp)
target_link_libraries(wux_core PUBLIC PkgConfig::WUX_EXTRACT_DEPS)

# The helper process that parses documents; it sits beside the app's executable.
add_executable(wux-extract-helper ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/extract_helper_main.cpp)
target_link_libraries(wux-extract-helper PRIVATE wux_core)
set_target_properties(wux-extract-helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# qpdf's headers do not build as C++23 under clang (the fuzz preset); this file is C++17.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/pdf_ops_qpdf.cpp PROPERTIES COMPILE_OPTIONS "-std=c++17")
