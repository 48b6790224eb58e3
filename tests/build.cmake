# The build's layers: the project's includes against its libraries' links (the same check
# every build runs), and the check itself on made-up trees it must reject.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME build.include_check
         COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/include_check.py ${PROJECT_BINARY_DIR}/include_manifest.json)
add_test(NAME build.include_check_rejects
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/build/include_check_test.py)
# A listed source that does not exist is a configuration error, not an empty target.
add_test(NAME build.missing_source_stops_configuration
         COMMAND ${CMAKE_COMMAND} -DWUX_ROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/build/missing_source.cmake)
set_tests_properties(build.missing_source_stops_configuration PROPERTIES
                     PASS_REGULAR_EXPRESSION "CMake Error.*does_not_exist\\.cpp[ \n]+does not exist")
# `make run` builds the application alone: a newcomer's first run waits for no test program.
add_test(NAME build.run_builds_only_the_app
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/build/run_target_test.py ${PROJECT_SOURCE_DIR}
                 ${PROJECT_BINARY_DIR})
