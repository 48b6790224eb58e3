# The build's layers: the project's includes against its libraries' links (the same check
# every build runs), and the check itself on made-up trees it must reject.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME build.include_check
         COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/include_check.py ${PROJECT_BINARY_DIR}/include_manifest.json)
add_test(NAME build.include_check_rejects
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/build/include_check_test.py)
