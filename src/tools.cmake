# Agent file tools: RE2 for content search, ICU for the listing's lower-case keys.
wux_pkg(WUX_TOOLS_DEPS re2 icu-uc)
target_link_libraries(wux_core PUBLIC PkgConfig::WUX_TOOLS_DEPS)
