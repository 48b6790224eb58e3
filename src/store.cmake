# The local data store: the databases (SQLite), chat sessions, the sign-in token in the
# secret store, the install id (libcrypto's MD5 of the account ids) and the UI language.
wux_pkg(STORE_SQLITE3 sqlite3)
wux_pkg(STORE_CRYPTO libcrypto)
wux_library(wux_store
  SOURCES
    credentials.cpp
    credentials.h
    data_store.cpp
    data_store.h
    install_id.cpp
    install_id.h
    language.cpp
    language.h
    session.cpp
    session.h
    sqlite.cpp
    sqlite.h
  LINKS wux_platform
  PACKAGES PkgConfig::STORE_SQLITE3 PkgConfig::STORE_CRYPTO)
