# The microphone: the 16 kHz pipeline is pinned sample for sample, so its files are built
# without floating-point contraction (no fused multiply-add), whatever the build flags.
set_source_files_properties(
  ${CMAKE_CURRENT_SOURCE_DIR}/mic/pcm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mic/stream.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-fno-fast-math")
