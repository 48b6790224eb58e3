# The shell: the command table and its families, dispatch, the handlers, the menus and the
# process's start (src/lib/run.cpp), which chooses the backend and the audio system.
wux_library(wux_shell
  SOURCES
    commands_desktop.cpp
    commands_extract.cpp
    commands_mic.cpp
    commands_notify.cpp
    commands_store.cpp
    commands_shell.cpp
    commands_tools.cpp
    commands_upload.cpp
    lib/app_menu.cpp
    lib/app_menu.h
    lib/commands.cpp
    lib/commands.h
    lib/dispatch.cpp
    lib/dispatch.h
    lib/handlers.cpp
    lib/handlers.h
    lib/install.cpp
    lib/install.h
    lib/run.cpp
    lib/run.h
    lib/setup.cpp
    lib/setup.h
    lib/lanes.cpp
    lib/lanes.h
  LINKS wux_context wux_sim wux_agent_tools wux_mic wux_desktop)
