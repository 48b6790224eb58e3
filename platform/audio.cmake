# The audio layer: the interface, the simulation and its control verbs, and the
# PulseAudio form (libpulse with its threaded main loop).
file(GLOB WUX_AUDIO_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/audio/*.cpp)
target_sources(wux_platform PRIVATE ${WUX_AUDIO_SOURCES})
wux_pkg(PLATFORM_PULSE libpulse)
target_link_libraries(wux_platform PRIVATE PkgConfig::PLATFORM_PULSE)
# The Linux voice-processing unit: WebRTC's audio processing (Debian's 0.3).
wux_pkg(PLATFORM_WEBRTC webrtc-audio-processing)
target_link_libraries(wux_platform PRIVATE PkgConfig::PLATFORM_WEBRTC)
