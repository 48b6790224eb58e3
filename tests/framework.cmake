# The framework's command areas through the real executable's page socket, and in-process
# on the simulation for what the control verbs model.
wux_test(framework_commands_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/framework/commands_test.cpp LIBS wux_test_support)
wux_blackbox(framework_commands_test)
wux_test(framework_areas_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/framework/areas_test.cpp LIBS wux_test_support)
wux_test(framework_bounds_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/framework/bounds_test.cpp LIBS wux_test_support)
wux_blackbox(framework_bounds_test)
