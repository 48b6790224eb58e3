# Office packages: our ZIP reader inflates with zlib; run case mapping and character
# properties come from ICU.
wux_pkg(OOXML_ZLIB zlib)
wux_pkg(OOXML_ICU icu-uc)
target_link_libraries(wux_core PUBLIC PkgConfig::OOXML_ZLIB PkgConfig::OOXML_ICU)
