# Every file `*.cmake` in a folder is one area's build fragment; the folder's
# CMakeLists includes them all, so areas can be added without touching shared files.
macro(wux_include_fragments dir)
  file(GLOB _wux_fragments CONFIGURE_DEPENDS "${dir}/*.cmake")
  list(SORT _wux_fragments)
  foreach(_f IN LISTS _wux_fragments)
    include(${_f})
  endforeach()
endmacro()

# wux_test(NAME SOURCES... LIBS ...): a GoogleTest executable registered with CTest.
function(wux_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# wux_bench(NAME SOURCES... LIBS ...): a Google Benchmark executable (not run by CTest).
function(wux_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
endfunction()
