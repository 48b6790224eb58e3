# The microphone: the pipeline's exactness (built like the pipeline, without contraction),
# sessions and commands on the simulated audio system, and the same through the real
# executable's page socket.
wux_test(mic_pcm_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mic/pcm_test.cpp LIBS wux_test_support)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/mic/pcm_test.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
wux_test(mic_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mic/session_test.cpp LIBS wux_test_support)

# A private PulseAudio started by the script; run only inside it.
wux_test(mic_pulse_tests WRAPPED SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mic/pulse_test.cpp LIBS wux_test_support)
wux_blackbox(mic_pulse_tests)
add_test(NAME mic_pulse COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/mic/with_pulse.sh $<TARGET_FILE:mic_pulse_tests>)
# The sound server plays in real time: these run alone, so a loaded machine cannot overrun them.
# The limits catch a hang: 14 s and 31 s beside three busy loops a core.
set_tests_properties(mic_pulse PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)

wux_test(mic_blackbox_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mic/blackbox_test.cpp LIBS wux_test_support)
wux_blackbox(mic_blackbox_tests)

wux_test(mic_crash_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mic/crash_test.cpp LIBS wux_test_support)

# The same, driven: the control socket scripts the simulated audio system and shortens the
# microphone's waits.
wux_test(mic_driven_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mic/driven_test.cpp LIBS wux_test_support)
wux_blackbox(mic_driven_tests)

# The voice-processing unit: its callbacks in process, and the set-up, fallback and
# teardown through the page and control sockets of a headless process (simulated unit).
wux_test(mic_vpio_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mic/vpio_test.cpp LIBS wux_test_support)
wux_test(mic_vpio_blackbox_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mic/vpio_blackbox_test.cpp LIBS wux_test_support)
wux_blackbox(mic_vpio_blackbox_tests)
# The Linux unit in a room of the private PulseAudio server.
wux_test(mic_vpio_pulse_tests WRAPPED SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mic/vpio_pulse_test.cpp LIBS wux_test_support)
wux_blackbox(mic_vpio_pulse_tests)
add_test(NAME mic_vpio_pulse COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/mic/with_pulse.sh $<TARGET_FILE:mic_vpio_pulse_tests>)
set_tests_properties(mic_vpio_pulse PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
