# The application's context: its ACL, plugin configuration and embedded assets (the
# generated tables are added in assets.cmake).
wux_library(wux_context
  SOURCES
    acl.cpp
    acl.h
    app_context.cpp
    app_context.h
    asset_table.h
    assets.cpp
    assets.h
    plugin_config.cpp
    plugin_config.h
  LINKS wux_platform)
