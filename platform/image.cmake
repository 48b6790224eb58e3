# PNG decoding for images the pages make (the simulation's decoder, every backend's fallback).
wux_pkg(PLATFORM_PNG libpng)
target_link_libraries(wux_platform PRIVATE PkgConfig::PLATFORM_PNG)
