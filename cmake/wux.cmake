# Every file `*.cmake` in a folder is one area's build fragment; the folder's
# CMakeLists includes them all, so areas can be added without touching shared files.
macro(wux_include_fragments dir)
  file(GLOB _wux_fragments CONFIGURE_DEPENDS "${dir}/*.cmake")
  list(SORT _wux_fragments)
  foreach(_f IN LISTS _wux_fragments)
    include(${_f})
  endforeach()
endmacro()

# wux_sources(OUT FILES...): the files as absolute paths (relative ones from the calling
# folder); a file that does not exist stops the configuration.
function(wux_sources out)
  set(_all)
  foreach(_s IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE _abs)
    if(NOT EXISTS "${_abs}")
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: the source ${_s} does not exist")
    endif()
    list(APPEND _all ${_abs})
  endforeach()
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# wux_record_unit(NAME SOURCES... LINKS...): what the include check knows of a library or
# program: its files (headers too) and the project libraries it links.
function(wux_record_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;LINKS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY WUX_UNITS ${name})
  set_property(GLOBAL PROPERTY WUX_UNIT_${name}_SOURCES ${U_SOURCES})
  set_property(GLOBAL PROPERTY WUX_UNIT_${name}_LINKS ${U_LINKS})
endfunction()

# wux_library(NAME SOURCES... [LINKS...] [PACKAGES...] [PRIVATE_PACKAGES...]): a static
# library of exactly the files listed, one a line, headers included (they say whose a header
# is). LINKS are the project libraries below it: its files may include theirs and no others.
# PACKAGES are the outside libraries it uses (public where its headers show them).
function(wux_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LINKS;PACKAGES;PRIVATE_PACKAGES" ${ARGN})
  wux_sources(_srcs ${L_SOURCES})
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LINKS} ${L_PACKAGES} PRIVATE ${L_PRIVATE_PACKAGES})
  wux_record_unit(${name} SOURCES ${_srcs} LINKS ${L_LINKS})
endfunction()

# wux_include_check(): writes the manifest of every recorded unit and checks on each build that
# no file includes a header of a library its unit does not link (scripts/include_check.py).
function(wux_include_check)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(_units GLOBAL PROPERTY WUX_UNITS)
  set(_json "{\n  \"root\": \"${PROJECT_SOURCE_DIR}\",\n")
  string(APPEND _json "  \"scan\": [\"base\", \"platform\", \"context\", \"XNotificationKit\", \"src\"],\n")
  string(APPEND _json "  \"units\": [")
  set(_sep "")
  set(_all_sources)
  foreach(_u IN LISTS _units)
    get_property(_s GLOBAL PROPERTY WUX_UNIT_${_u}_SOURCES)
    get_property(_l GLOBAL PROPERTY WUX_UNIT_${_u}_LINKS)
    list(APPEND _all_sources ${_s})
    list(TRANSFORM _s PREPEND "\"")
    list(TRANSFORM _s APPEND "\"")
    list(JOIN _s ", " _s)
    list(TRANSFORM _l PREPEND "\"")
    list(TRANSFORM _l APPEND "\"")
    list(JOIN _l ", " _links)
    string(APPEND _json "${_sep}\n    {\"name\": \"${_u}\", \"links\": [${_links}],\n     \"sources\": [${_s}]}")
    set(_sep ",")
  endforeach()
  string(APPEND _json "\n  ]\n}\n")
  set(_manifest ${PROJECT_BINARY_DIR}/include_manifest.json)
  set(_stamp ${PROJECT_BINARY_DIR}/include_check.stamp)
  set(_script ${PROJECT_SOURCE_DIR}/scripts/include_check.py)
  file(GENERATE OUTPUT ${_manifest} CONTENT "${_json}")
  add_custom_command(
    OUTPUT ${_stamp}
    COMMAND Python3::Interpreter ${_script} ${_manifest} --stamp ${_stamp}
    DEPENDS ${_script} ${_manifest} ${_all_sources}
    COMMENT "Checking the includes against the libraries' links"
    VERBATIM)
  add_custom_target(wux_include_check ALL DEPENDS ${_stamp})
  set_property(GLOBAL PROPERTY WUX_INCLUDE_MANIFEST ${_manifest})
endfunction()

# wux_test(NAME SOURCES... LIBS ... [WRAPPED] [EXCLUDE filter] [TIMEOUT seconds]): a GoogleTest
# executable registered with CTest. WRAPPED binaries need what a script starts around them and
# are run only by that script's own test; EXCLUDE leaves such cases out of the discovered ones;
# TIMEOUT is each case's limit.
function(wux_test name)
  cmake_parse_arguments(T "WRAPPED" "EXCLUDE;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  wux_sources(T_SOURCES ${T_SOURCES})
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
  # A limit catches a hang: the slowest case took 72 s beside three busy loops a core (a listing
  # takes under a second there).
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  gtest_discover_tests(${name} ${_filter} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# wux_bench(NAME SOURCES... LIBS ...): a Google Benchmark executable (not run by CTest).
function(wux_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  wux_sources(B_SOURCES ${B_SOURCES})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
endfunction()

# wux_blackbox(TARGET): the target drives the real executable (tests/support/process.h).
function(wux_blackbox target)
  add_dependencies(${target} wux)
  target_compile_definitions(${target} PRIVATE WUX_BIN="$<TARGET_FILE:wux>")
endfunction()
