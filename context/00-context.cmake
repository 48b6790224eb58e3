file(GLOB WUX_CONTEXT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
add_library(wux_context STATIC ${WUX_CONTEXT_SOURCES})
target_include_directories(wux_context PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(wux_context PUBLIC wux_platform)
