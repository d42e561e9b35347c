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

# Terminal descriptions come from the system's terminfo database: TERMINFO
# (the tree's terminfo directory, unless set) is searched first and the
# system's directories after it, so the tree's terminfo directory holds
# only descriptions of terminal types the system does not have. Debian's
# ncurses-base has all the common ones (xterm, vt100, vt220, linux, screen,
# tmux, dumb, ansi), so it starts out empty.

# The code-page map files of etc.
include(${CMAKE_SOURCE_DIR}/tools/codepages.cmake)
