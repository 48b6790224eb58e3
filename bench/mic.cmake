# The 16 kHz pipeline per second of input, beside libspeexdsp's resampler on the same
# samples. Built like the pipeline: no floating-point contraction.
wux_pkg_optional(BENCH_SPEEX speexdsp)
wux_bench(mic_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mic_bench.cpp LIBS wux_mic wux_platform_audio)
if(TARGET mic_bench)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/mic_bench.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
  if(BENCH_SPEEX_FOUND)
    target_link_libraries(mic_bench PRIVATE PkgConfig::BENCH_SPEEX)
    target_compile_definitions(mic_bench PRIVATE WUX_BENCH_SPEEX=1)
  endif()
endif()
