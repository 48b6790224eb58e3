# The simulation backend: the simulated application and its sockets, the simulated audio
# system and voice-processing unit, push and the notification kit's host. The process
# (headless) and the tests link it; nothing in wux_platform knows it.
wux_library(wux_sim
  SOURCES
    sim/control.h
    sim/control_registry.cpp
    sim/control_socket.cpp
    sim/control_socket.h
    sim/control_verbs.cpp
    sim/framework_verbs.cpp
    sim/kit_host.h
    sim/kit_verbs.cpp
    sim/line_client.cpp
    sim/line_client.h
    sim/page_socket.cpp
    sim/page_socket.h
    sim/sim_app.cpp
    sim/sim_app.h
    sim/sim_push.cpp
    sim/sim_push.h
    audio/sim_audio.cpp
    audio/sim_audio.h
    audio/sim_control.cpp
    audio/sim_vpio.cpp
    audio/sim_vpio.h
  LINKS wux_platform xnk)
