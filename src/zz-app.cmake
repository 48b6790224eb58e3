# The executable. A desktop backend is a module loaded at run time (WUX_DESKTOP_MODULES);
# the executable exports its symbols and keeps the whole platform layer for it.
get_property(_wux_desktop_modules GLOBAL PROPERTY WUX_DESKTOP_MODULES)
wux_sources(_wux_main main.cpp)
add_executable(wux ${_wux_main})
target_link_libraries(wux PRIVATE wux_shell ${CMAKE_DL_LIBS})
target_link_options(wux PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:wux_platform>" "$<TARGET_FILE:wux_base>"
                    "LINKER:--no-whole-archive")
set_target_properties(wux PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR} ENABLE_EXPORTS ON)
wux_record_unit(wux SOURCES ${_wux_main} LINKS wux_shell)
if(_wux_desktop_modules)
  add_dependencies(wux ${_wux_desktop_modules})
endif()
