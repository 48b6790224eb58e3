# The framework interface, the services and the pieces shared by both backends.
file(GLOB WUX_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
add_library(wux_platform STATIC ${WUX_PLATFORM_SOURCES})
target_include_directories(wux_platform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(wux_platform PUBLIC wux_base)
