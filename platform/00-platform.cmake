# The framework interface, its services and the real forms of the HTTP client, the secret
# store and images; the sound server's audio forms are a module (audio.cmake). The simulation
# backend (sim.cmake) and the GTK backend (gtk.cmake) sit above it.
wux_pkg(PLATFORM_CURL libcurl)          # the HTTP client of the upload, the fetch bridge and the updater
                                        # (its headers; the library is loaded on first use)
wux_pkg(PLATFORM_SODIUM libsodium)      # the updater's signatures
wux_pkg(PLATFORM_PNG libpng)            # PNG decoding of the images pages make
wux_pkg(PLATFORM_LIBSECRET libsecret-1) # the Secret Service form of the secret store
wux_library(wux_platform
  SOURCES
    admission.cpp
    admission.h
    app.h
    arena.h
    builder.cpp
    builder.h
    commands.cpp
    commands.h
    context.h
    core.cpp
    core.h
    curl_lib.cpp
    curl_lib.h
    desktop_entry.cpp
    desktop_entry.h
    file_write.cpp
    file_write.h
    folders.cpp
    folders.h
    http.cpp
    http.h
    image.h
    image_png.cpp
    locale.cpp
    locale.h
    menu.h
    mimeapps.cpp
    mimeapps.h
    module.cpp
    module.h
    notify.h
    notify_memory.cpp
    opener.cpp
    opener.h
    page_messages.cpp
    page_messages.h
    push.cpp
    push.h
    runtime.cpp
    runtime.h
    secrets.h
    secrets_libsecret.cpp
    secrets_memory.cpp
    spawn.cpp
    spawn.h
    test_settings.cpp
    test_settings.h
    titlebar_buttons.h
    tray_state.h
    unix_socket.cpp
    unix_socket.h
    window_registry.h
    audio/audio.cpp
    audio/audio.h
    audio/sound_server.cpp
    audio/sound_server.h
    audio/vpio.cpp
    audio/vpio.h
    services/cors_fetch.cpp
    services/cors_fetch.h
    services/framework.cpp
    services/framework.h
    services/framework_ui.cpp
    services/fs_handles.cpp
    services/fs_scope.cpp
    services/fs_scope.h
    services/log_service.cpp
    services/log_service.h
    services/plugin_services.cpp
    services/plugin_services.h
    services/plugins.cpp
    services/plugins.h
    services/resources.cpp
    services/resources.h
    services/service_table.h
    services/single_instance.cpp
    services/single_instance.h
    services/updater.cpp
    services/updater.h
  LINKS wux_base
  PACKAGES PkgConfig::PLATFORM_CURL PkgConfig::PLATFORM_SODIUM
  PRIVATE_PACKAGES PkgConfig::PLATFORM_PNG PkgConfig::PLATFORM_LIBSECRET)
