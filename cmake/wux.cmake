# Every file `*.cmake` in a folder is one area's build fragment; the folder's
# CMakeLists includes them all, so areas can be added without touching shared files.
macro(wux_include_fragments dir)
  file(GLOB _wux_fragments CONFIGURE_DEPENDS "${dir}/*.cmake")
  list(SORT _wux_fragments)
  foreach(_f IN LISTS _wux_fragments)
    include(${_f})
  endforeach()
endmacro()

# Keeps the sources that exist, so a fragment naming a file not written yet still configures.
function(wux_existing out)
  set(_kept)
  foreach(_s IN LISTS ARGN)
    if(EXISTS "${_s}" OR NOT IS_ABSOLUTE "${_s}")
      list(APPEND _kept ${_s})
    else()
      message(STATUS "skipping missing source ${_s}")
    endif()
  endforeach()
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()

# wux_test(NAME SOURCES... LIBS ... [WRAPPED] [EXCLUDE filter]): a GoogleTest executable
# registered with CTest. WRAPPED binaries need what a script starts around them and are run
# only by that script's own test; EXCLUDE leaves such cases out of the discovered ones.
function(wux_test name)
  cmake_parse_arguments(T "WRAPPED" "EXCLUDE" "SOURCES;LIBS" ${ARGN})
  wux_existing(T_SOURCES ${T_SOURCES})
  if(NOT T_SOURCES)
    set(T_SOURCES ${PROJECT_SOURCE_DIR}/cmake/empty_test.cpp)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(T_WRAPPED)
    return()
  endif()
  set(_filter)
  if(T_EXCLUDE)
    set(_filter TEST_FILTER "-${T_EXCLUDE}")
  endif()
  gtest_discover_tests(${name} ${_filter} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# wux_bench(NAME SOURCES... LIBS ...): a Google Benchmark executable (not run by CTest).
function(wux_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  wux_existing(B_SOURCES ${B_SOURCES})
  if(NOT B_SOURCES)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
endfunction()

# wux_blackbox(TARGET): the target drives the real executable (tests/support/process.h).
function(wux_blackbox target)
  add_dependencies(${target} wux)
  target_compile_definitions(${target} PRIVATE WUX_BIN="$<TARGET_FILE:wux>")
endfunction()
