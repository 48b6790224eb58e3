# The microphone (capture, the 16 kHz pipeline, the voice-processing unit, its control
# verbs) and the live upload of documents.
wux_pkg(MIC_CRYPTO libcrypto)  # device tags are MD5 of the names
wux_library(wux_mic
  SOURCES
    mic/capture.cpp
    mic/capture.h
    mic/chunk_channel.cpp
    mic/chunk_channel.h
    mic/mic.cpp
    mic/mic.h
    mic/mic_verbs.cpp
    mic/output.cpp
    mic/output.h
    mic/pcm.cpp
    mic/pcm.h
    mic/permission.cpp
    mic/permission.h
    mic/poison.h
    mic/release.cpp
    mic/release.h
    mic/select.cpp
    mic/select.h
    mic/state.h
    mic/stream.cpp
    mic/stream.h
    mic/voice_unit.cpp
    mic/voice_unit.h
    mic/waits.h
    live_upload.cpp
    live_upload.h
  LINKS wux_sim wux_text_extract
  PACKAGES PkgConfig::MIC_CRYPTO)

# The 16 kHz pipeline is pinned sample for sample, so its files are built without
# floating-point contraction (no fused multiply-add), whatever the build flags.
set_source_files_properties(
  ${CMAKE_CURRENT_SOURCE_DIR}/mic/pcm.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mic/stream.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off;-fno-fast-math")
