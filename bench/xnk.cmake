# Notification cards on the real desktop host; the wrapper in the build's bench folder runs
# the program under Xvfb and a private bus, so `make bench` runs it with the others.
if(WUX_GTK AND TARGET wux_platform_gtk)
  wux_bench(xnk_cards_bench_program SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xnk_cards_bench.cpp
            LIBS wux_platform_gtk wux_platform xnk)
  if(TARGET xnk_cards_bench_program)
    set_target_properties(xnk_cards_bench_program PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/display)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/xnk_cards_bench
         CONTENT "#!/bin/sh\nexec ${PROJECT_SOURCE_DIR}/tests/gtk/with_display.sh $<TARGET_FILE:xnk_cards_bench_program> \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endif()

# The control socket's listing of a card with a long file list, and the making of a card of
# many files (no display needed).
wux_bench(xnk_kit_cards_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xnk_kit_cards_bench.cpp LIBS wux_test_support xnk)
