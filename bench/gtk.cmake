# The page-bridge benchmark is a script around the real executable under Xvfb; a wrapper
# in the build's bench folder lets `make bench` run it with the others.
if(WUX_GTK AND TARGET wux_platform_gtk)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/gtk_page_bench
       CONTENT "#!/bin/sh\nexec ${CMAKE_CURRENT_SOURCE_DIR}/gtk_page_bench.sh $<TARGET_FILE:wux> \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
