# Office packages: the ZIP reader, the XML tokenizer (with the body converter) and the
# whole package extraction.
wux_fuzz(ooxml_zip_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/ooxml_zip_fuzz.cpp)
wux_fuzz(ooxml_xml_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/ooxml_xml_fuzz.cpp)
wux_fuzz(ooxml_package_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/ooxml_package_fuzz.cpp)
