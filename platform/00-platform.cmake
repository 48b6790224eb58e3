# The framework interface, the services and the simulation backend (always built: every
# test runs on it). The GTK backend has its own fragment.
file(GLOB WUX_PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/sim/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/services/*.cpp)
add_library(wux_platform STATIC ${WUX_PLATFORM_SOURCES})
target_include_directories(wux_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(wux_platform PUBLIC wux_base)
