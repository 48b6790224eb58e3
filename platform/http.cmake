# The HTTP client (libcurl over OpenSSL) of the upload, the fetch bridge and the updater.
wux_pkg(PLATFORM_CURL libcurl)
target_link_libraries(wux_platform PUBLIC PkgConfig::PLATFORM_CURL)
