# The Secret Service form of the secret store.
wux_pkg(PLATFORM_LIBSECRET libsecret-1)
target_link_libraries(wux_platform PRIVATE PkgConfig::PLATFORM_LIBSECRET)
