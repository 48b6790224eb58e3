# The sound server's forms of the audio system and the unit system (PulseAudio, WebRTC's audio
# processing), built twice from one set of objects: as the module wux-audio.so that the process
# loads on first use (audio/sound_server.h; its symbols from the executable), and as a static
# library for the benchmark that drives the voice processing in process.
wux_pkg(PLATFORM_PULSE libpulse)        # the PulseAudio form, with its threaded main loop
wux_pkg(PLATFORM_WEBRTC webrtc-audio-processing)  # the Linux voice-processing unit (Debian's 0.3)
wux_sources(WUX_AUDIO_SOURCES
  audio/audio_module.cpp
  audio/pulse_audio.cpp
  audio/pulse_ids.h
  audio/pulse_loop.h
  audio/webrtc_processing.h
  audio/webrtc_unit.cpp)
wux_record_unit(wux_platform_audio SOURCES ${WUX_AUDIO_SOURCES} LINKS wux_platform)
add_library(wux_audio_objs OBJECT ${WUX_AUDIO_SOURCES})
target_include_directories(wux_audio_objs PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(wux_audio_objs PUBLIC PkgConfig::PLATFORM_PULSE PkgConfig::PLATFORM_WEBRTC fmt::fmt
                      nlohmann_json::nlohmann_json)

add_library(wux_platform_audio STATIC $<TARGET_OBJECTS:wux_audio_objs>)
target_include_directories(wux_platform_audio PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(wux_platform_audio PUBLIC wux_platform PkgConfig::PLATFORM_PULSE PkgConfig::PLATFORM_WEBRTC)

add_library(wux_audio MODULE $<TARGET_OBJECTS:wux_audio_objs>)
target_link_libraries(wux_audio PRIVATE PkgConfig::PLATFORM_PULSE PkgConfig::PLATFORM_WEBRTC fmt::fmt)
set_target_properties(wux_audio PROPERTIES PREFIX "" OUTPUT_NAME wux-audio LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
set_property(GLOBAL APPEND PROPERTY WUX_ON_DEMAND_MODULES wux_audio)
