# The simulated desktop of the notification kit lives with the simulation backend.
target_link_libraries(wux_platform PUBLIC xnk)
