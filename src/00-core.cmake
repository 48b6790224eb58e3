# The system's own code: one library, so the shell, the command families and their
# tests link one target. Areas add their packages in their own fragment.
file(GLOB_RECURSE WUX_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
list(FILTER WUX_CORE_SOURCES EXCLUDE REGEX "/(main|.*_main)\\.cpp$")
add_library(wux_core STATIC ${WUX_CORE_SOURCES})
target_include_directories(wux_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(wux_core PUBLIC wux_base wux_platform wux_context)
