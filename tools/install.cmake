# Install rules: `cmake --install build --prefix /usr` (with DESTDIR= for a
# staging root) lays the system out as Debian does:
#
#   bin/corvcore, bin/corvdbd, bin/corvdlg        the programs
#   lib/corvanta/corvdllhost                      the DLL host (dll directory)
#   share/corvanta/lib                            collating sequences
#   share/corvanta/terminfo                       private terminal descriptions
#   share/corvanta/codepages/cp*.map              code-page map files
#   /etc/corvanta/corv.config, corv.ini ...       configuration (etc directory)
#   /etc/corvanta/cp*.map                         links to the code-page maps
#   /etc/corvanta/settings                        names the directories above
#
# The configuration lives in /etc for the prefix /usr and in <prefix>/etc
# for any other. The binaries find /etc/corvanta/settings by themselves; for
# another prefix a settings file beside the binary (bin/corvcore.settings)
# names the directories, as in the build's stage tree. The directories are
# worked out when installing, because --prefix may differ from the prefix
# the build was configured with.
install(TARGETS corvcore corvdbd corvdlg RUNTIME DESTINATION bin)
install(TARGETS corvdllhost RUNTIME DESTINATION lib/corvanta)

# Man pages, compressed at build time (gzip -n: no name or time stamp, so
# the same source gives the same file).
find_program(CORV_GZIP gzip REQUIRED)
file(GLOB corv_man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-8])
set(corv_man_outputs)
foreach(page ${corv_man_pages})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section ${name})
  set(out ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${CORV_GZIP} ${page} ${out}
    DEPENDS ${page} VERBATIM)
  list(APPEND corv_man_outputs ${out})
  install(FILES ${out} DESTINATION share/man/man${section})
endforeach()
if(corv_man_outputs)
  add_custom_target(corv_man ALL DEPENDS ${corv_man_outputs})
endif()

install(CODE "set(CORV_STAGE \"${CORV_STAGE}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/tools/install-data.cmake)

# Everything the install rules take from the build, for a build that makes
# only that (the package's own build, tools/package).
add_custom_target(corv_install_files)
add_dependencies(corv_install_files corvcore corvdbd corvdlg corvdllhost)
if(corv_man_outputs)
  add_dependencies(corv_install_files corv_man)
endif()
