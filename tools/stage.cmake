# The install tree beside the binary: stage/bin/corvcore finds its lib, dll,
# terminfo and etc directories through stage/bin/corvcore.settings, so the
# build runs from any working directory without further set-up.
foreach(d lib dll terminfo etc)
  file(MAKE_DIRECTORY ${CORV_STAGE}/${d})
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/tools/install/corvcore.settings
               ${CORV_STAGE}/bin/corvcore.settings COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/tools/install/corv.config
               ${CORV_STAGE}/etc/corv.config COPYONLY)

# Compiled terminal descriptions of the common terminals, so that TERMINFO
# pointing at the tree still finds them.
foreach(t x/xterm x/xterm-256color v/vt100 v/vt220 l/linux s/screen s/screen-256color
          t/tmux t/tmux-256color d/dumb a/ansi)
  foreach(src /usr/share/terminfo /lib/terminfo /etc/terminfo)
    if(EXISTS ${src}/${t} AND NOT EXISTS ${CORV_STAGE}/terminfo/${t})
      get_filename_component(sub ${t} DIRECTORY)
      file(COPY ${src}/${t} DESTINATION ${CORV_STAGE}/terminfo/${sub} FOLLOW_SYMLINK_CHAIN)
    endif()
  endforeach()
endforeach()
