# The notification panel kit in process, through its four functions on the simulated host.
wux_test(xnk_kit_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xnk/kit_test.cpp LIBS xnk nlohmann_json::nlohmann_json)
wux_test(xnk_startup_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xnk/startup_test.cpp LIBS xnk nlohmann_json::nlohmann_json)
