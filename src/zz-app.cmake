# The executable. The desktop backend (WUX_DESKTOP_MODULES) and the parts that need large
# libraries only some of the time (WUX_ON_DEMAND_MODULES: the sound server, the in-process
# extraction) are modules loaded at run time from the executable's folder; the executable
# exports its symbols and keeps the whole platform layer for them. It names only the shared
# libraries it uses itself, so a start maps no library that only a module needs.
wux_sources(_wux_main main.cpp job_fallback.cpp)
set_property(GLOBAL PROPERTY WUX_APP_SOURCES ${_wux_main})

# wux_app_executable(NAME [MODULE_LINKS] [SOURCES...]): the executable of the system (main.cpp
# and the app's job switch) with SOURCES beside it (the test builds' hooks), depending on
# every module. MODULE_LINKS: it is built in a folder of its own and finds the modules there
# through links.
function(wux_app_executable name)
  cmake_parse_arguments(A "MODULE_LINKS" "" "SOURCES" ${ARGN})
  get_property(_main GLOBAL PROPERTY WUX_APP_SOURCES)
  get_property(_modules GLOBAL PROPERTY WUX_DESKTOP_MODULES)
  get_property(_on_demand GLOBAL PROPERTY WUX_ON_DEMAND_MODULES)
  list(APPEND _modules ${_on_demand})
  add_executable(${name} ${_main} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE wux_shell ${CMAKE_DL_LIBS})
  target_link_options(${name} PRIVATE "LINKER:--as-needed" "LINKER:--whole-archive" "$<TARGET_FILE:wux_platform>"
                      "$<TARGET_FILE:wux_base>" "LINKER:--no-whole-archive")
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  if(_modules)
    add_dependencies(${name} ${_modules})
  endif()
  if(A_MODULE_LINKS)
    foreach(_m IN LISTS _modules)
      add_custom_command(TARGET ${name} POST_BUILD
                         COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${_m}>
                                 $<TARGET_FILE_DIR:${name}>/$<TARGET_FILE_NAME:${_m}>
                         VERBATIM)
    endforeach()
  endif()
endfunction()

wux_app_executable(wux)
set_target_properties(wux PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
wux_record_unit(wux SOURCES ${_wux_main} LINKS wux_shell)

# What running needs and nothing else: the executable with its modules and the extraction
# helper beside it. `make run` builds this; `make test` builds everything.
add_custom_target(wux_app)
add_dependencies(wux_app wux wux-extract-helper)
