# The GTK 3 + WebKitGTK 4.1 desktop backend. It is built twice from one set of objects: as
# the module wux-gtk.so that the executable loads when a display is there (its symbols
# from the executable), and as a static library for the in-process backend tests.
if(WUX_GTK)
  wux_pkg(WUX_GTK_PKGS gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libnotify)
  file(GLOB WUX_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gtk/*.cpp)
  add_library(wux_gtk_objs OBJECT ${WUX_GTK_SOURCES})
  target_include_directories(wux_gtk_objs PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(wux_gtk_objs PUBLIC PkgConfig::WUX_GTK_PKGS fmt::fmt nlohmann_json::nlohmann_json)

  add_library(wux_platform_gtk STATIC $<TARGET_OBJECTS:wux_gtk_objs>)
  target_include_directories(wux_platform_gtk PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(wux_platform_gtk PUBLIC wux_platform PkgConfig::WUX_GTK_PKGS)

  add_library(wux_gtk MODULE $<TARGET_OBJECTS:wux_gtk_objs>)
  target_link_libraries(wux_gtk PRIVATE PkgConfig::WUX_GTK_PKGS fmt::fmt)
  set_target_properties(wux_gtk PROPERTIES PREFIX "" OUTPUT_NAME wux-gtk
                        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  set_property(GLOBAL APPEND PROPERTY WUX_DESKTOP_MODULES wux_gtk)
endif()
