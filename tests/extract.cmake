# Document text extraction, the PDF commands and numbered text reading.
wux_pkg(WUX_EXTRACT_TEST_LIBZIP libzip)

# The helper as shipped plus the extraction test hooks (a crash or a hang on marked content),
# beside the test build of the executable, which starts it as its helper and which may be
# told to start another one instead (text_extract/helper_hooks.cpp).
add_executable(wux-extract-helper-test ${PROJECT_SOURCE_DIR}/src/text_extract/extract_helper_main.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/helper_hooks.cpp)
target_include_directories(wux-extract-helper-test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(wux-extract-helper-test PRIVATE wux_text_extract)
target_compile_definitions(wux-extract-helper-test PRIVATE WUX_EXTRACT_HELPER_TEST)
set_target_properties(wux-extract-helper-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/test-build
                      OUTPUT_NAME wux-extract-helper)
target_sources(wux-test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/helper_hooks.cpp)
add_dependencies(wux-test wux-extract-helper-test)

wux_test(extract_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/extract_entry_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/encoding_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/rtf_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/fuzz_seeds_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/pdf_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/read_file_text_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/helper_pool_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/liveness_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/helper_env.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/helper_hooks.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/pdf_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/zip_writer.cpp
  LIBS wux_test_support wux_text_extract PkgConfig::WUX_EXTRACT_TEST_LIBZIP)
target_compile_definitions(extract_tests PRIVATE WUX_TEST_EXTRACT_HELPER="$<TARGET_FILE:wux-extract-helper-test>")
add_dependencies(extract_tests wux-extract-helper-test)

# pdf_extract_text read by several helpers at once, through the real executable.
wux_test(extract_blackbox_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/pdf_text_blackbox_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/pdf_fixture.cpp
  LIBS wux_test_support wux_text_extract)
wux_blackbox(extract_blackbox_tests)
wux_blackbox_test_build(extract_blackbox_tests)
add_dependencies(extract_blackbox_tests wux-extract-helper)

# The helpers under load through the real executable: the copies many large reads hold,
# quick jobs beside slow ones, jobs whose helper stopped.
wux_test(extract_load_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/pool_load_blackbox_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/pdf_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/zip_writer.cpp
  LIBS wux_test_support wux_text_extract PkgConfig::WUX_EXTRACT_TEST_LIBZIP
  # A hundred reads of the process's page map took 52 s alone and 233 s beside three busy loops a core.
  TIMEOUT 1200)
wux_blackbox(extract_load_tests)
wux_blackbox_test_build(extract_load_tests)
add_dependencies(extract_load_tests wux-extract-helper)

# The real executable without a helper: the jobs run in the module it loads on the first one,
# and a start maps no document or sound library.
wux_test(extract_fallback_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/fallback_blackbox_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/text_extract/pdf_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/zip_writer.cpp
  LIBS wux_test_support wux_text_extract PkgConfig::WUX_EXTRACT_TEST_LIBZIP)
wux_blackbox(extract_fallback_tests)
wux_blackbox_test_build(extract_fallback_tests)
add_dependencies(extract_fallback_tests wux-extract-helper)
