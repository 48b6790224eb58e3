# Fuzz targets of the document readers: plain-text decoding, RTF and PDF page text.
foreach(_t decode rtf pdf_text)
  string(TOUPPER ${_t} _T)
  wux_fuzz(extract_fuzz_${_t} ${CMAKE_CURRENT_SOURCE_DIR}/extract_fuzz.cpp)
  target_compile_definitions(extract_fuzz_${_t} PRIVATE WUX_FUZZ_${_T})
endforeach()
