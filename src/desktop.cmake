# The desktop integration: tray, companion window, notifications (the system's, the kit's
# cards, push and the update notice), the browser, the title bar and the windows' state.
wux_library(wux_desktop
  SOURCES
    apns.cpp
    apns.h
    browser.cpp
    browser.h
    desktop_state.cpp
    desktop_state.h
    kit_notification.cpp
    kit_notification.h
    notification.cpp
    notification.h
    pet_window.cpp
    pet_window.h
    system_tray.cpp
    system_tray.h
    titlebar.cpp
    titlebar.h
    update_notification.cpp
    update_notification.h
    window_state.cpp
    window_state.h
  LINKS wux_store xnk)
