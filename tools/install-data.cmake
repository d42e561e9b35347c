# Install-time part of the install rules (tools/install.cmake): the data and
# configuration of the stage tree (CORV_STAGE) go to their places below the
# prefix given to `cmake --install`, and the settings file names them.
# file(INSTALL) puts DESTDIR in front by itself; file(WRITE) and links need
# it spelt out.
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(prefix STREQUAL "/usr")
  set(sysconf "/etc")
else()
  set(sysconf "${prefix}/etc")
endif()
set(etc_dir "${sysconf}/corvanta")
set(share_dir "${prefix}/share/corvanta")
set(lib_dir "${share_dir}/lib")
set(terminfo_dir "${share_dir}/terminfo")
set(codepage_dir "${share_dir}/codepages")
set(dll_dir "${prefix}/lib/corvanta")
set(dest "$ENV{DESTDIR}")

# Files only: an empty directory of the stage tree is not worth installing.
macro(corv_install_tree from to)
  file(GLOB_RECURSE files RELATIVE "${from}" "${from}/*")
  foreach(f ${files})
    get_filename_component(sub "${f}" DIRECTORY)
    file(INSTALL DESTINATION "${to}/${sub}" TYPE FILE FILES "${from}/${f}")
  endforeach()
endmacro()

corv_install_tree("${CORV_STAGE}/lib" "${lib_dir}")
corv_install_tree("${CORV_STAGE}/terminfo" "${terminfo_dir}")

# The etc directory: configuration files as they are; the code-page map files
# are data and live in share, with a link from etc, where the screen
# start-up looks for them. A site replaces a link by a map of its own
# (where dpkg installed the link, after diverting it with dpkg-divert).
file(GLOB etc_files RELATIVE "${CORV_STAGE}/etc" "${CORV_STAGE}/etc/*")
foreach(f ${etc_files})
  if(IS_DIRECTORY "${CORV_STAGE}/etc/${f}")
    continue()
  endif()
  if(f MATCHES "^cp[0-9]+\\.map$")
    file(INSTALL DESTINATION "${codepage_dir}" TYPE FILE FILES "${CORV_STAGE}/etc/${f}")
    file(MAKE_DIRECTORY "${dest}${etc_dir}")
    file(REMOVE "${dest}${etc_dir}/${f}")
    message(STATUS "Installing: ${dest}${etc_dir}/${f} -> ${codepage_dir}/${f}")
    file(CREATE_LINK "${codepage_dir}/${f}" "${dest}${etc_dir}/${f}" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}${etc_dir}/${f}")
  else()
    file(INSTALL DESTINATION "${etc_dir}" TYPE FILE FILES "${CORV_STAGE}/etc/${f}")
  endif()
endforeach()

set(settings "# Install directories of corvcore, corvdlg and the DLL host.
# A per-user file ($XDG_CONFIG_HOME/corvanta/settings) is read before this
# one; the first file that has a value wins.
[Directories]
lib = ${lib_dir}
dll = ${dll_dir}
terminfo = ${terminfo_dir}
etc = ${etc_dir}
")
if(prefix STREQUAL "/usr")
  set(settings_file "${etc_dir}/settings")
else()
  # Outside /usr the binaries would not look in <prefix>/etc: the file
  # beside them names the directories, as in the stage tree.
  set(settings_file "${prefix}/bin/corvcore.settings")
endif()
message(STATUS "Installing: ${dest}${settings_file}")
file(WRITE "${dest}${settings_file}" "${settings}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}${settings_file}")
