# The local data store: SQLite for the databases, libcrypto for the account ids' MD5.
wux_pkg(STORE_SQLITE3 sqlite3)
wux_pkg(STORE_CRYPTO libcrypto)
target_link_libraries(wux_core PUBLIC PkgConfig::STORE_SQLITE3 PkgConfig::STORE_CRYPTO)
