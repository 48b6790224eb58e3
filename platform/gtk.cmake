# The GTK 3 + WebKitGTK 4.1 desktop backend. It is built twice from one set of objects: as
# the module wux-gtk.so that the executable loads when a display is there (its symbols
# from the executable), and as a static library for the in-process backend tests.
wux_sources(WUX_GTK_SOURCES
  gtk/gtk_app.cpp
  gtk/gtk_app.h
  gtk/gtk_dialogs.cpp
  gtk/gtk_dialogs.h
  gtk/gtk_internal.h
  gtk/gtk_menu.cpp
  gtk/gtk_tray.cpp
  gtk/gtk_window.cpp
  gtk/module_entry.cpp
  gtk/notify_libnotify.cpp
  gtk/notify_libnotify.h
  gtk/xnk_host.cpp
  gtk/xnk_host.h)
# The objects link only their packages (the module takes the platform layer's symbols from
# the executable); the include check holds them to the platform and the kit, built or not.
wux_record_unit(wux_platform_gtk SOURCES ${WUX_GTK_SOURCES} LINKS wux_platform xnk)
if(WUX_GTK)
  wux_pkg(WUX_GTK_PKGS gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libnotify)
  add_library(wux_gtk_objs OBJECT ${WUX_GTK_SOURCES})
  target_include_directories(wux_gtk_objs PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(wux_gtk_objs PUBLIC PkgConfig::WUX_GTK_PKGS fmt::fmt nlohmann_json::nlohmann_json)

  add_library(wux_platform_gtk STATIC $<TARGET_OBJECTS:wux_gtk_objs>)
  target_include_directories(wux_platform_gtk PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(wux_platform_gtk PUBLIC wux_platform xnk PkgConfig::WUX_GTK_PKGS)

  add_library(wux_gtk MODULE $<TARGET_OBJECTS:wux_gtk_objs>)
  target_link_libraries(wux_gtk PRIVATE PkgConfig::WUX_GTK_PKGS fmt::fmt)
  set_target_properties(wux_gtk PROPERTIES PREFIX "" OUTPUT_NAME wux-gtk
                        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  set_property(GLOBAL APPEND PROPERTY WUX_DESKTOP_MODULES wux_gtk)
endif()
