# The platform services' libraries (update signatures).
target_link_libraries(wux_platform PUBLIC PkgConfig::SODIUM)
