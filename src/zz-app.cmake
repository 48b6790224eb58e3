# The executable. A desktop backend registers its library and a compile definition
# through the global properties WUX_DESKTOP_LIBS and WUX_DESKTOP_DEFS.
get_property(_wux_desktop_libs GLOBAL PROPERTY WUX_DESKTOP_LIBS)
get_property(_wux_desktop_defs GLOBAL PROPERTY WUX_DESKTOP_DEFS)
add_executable(wux ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(wux PRIVATE wux_core wux_context ${_wux_desktop_libs})
target_compile_definitions(wux PRIVATE ${_wux_desktop_defs})
set_target_properties(wux PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
