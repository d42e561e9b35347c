# Code-page map files of the install tree's etc directory, generated from
# the system's character set converter when the build runs: one per code
# page that the screen can be started with (KV_CODEPAGE; 850 by default,
# else 437), with the iconv name of each.
add_executable(corv_gencpmap ${CMAKE_SOURCE_DIR}/tools/gencpmap.cpp)
set(corv_codepages 437:CP437 850:CP850 858:CP858 1252:CP1252 28591:ISO-8859-1 28592:ISO-8859-2)
set(corv_cpmaps)
foreach(entry ${corv_codepages})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 cp)
  list(GET parts 1 name)
  set(out ${CORV_STAGE}/etc/cp${cp}.map)
  add_custom_command(OUTPUT ${out}
    # A sanitizer build must not fail on what the converter keeps loaded.
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:corv_gencpmap> ${cp} ${name} ${out}
    DEPENDS corv_gencpmap
    COMMENT "Code-page map file cp${cp}.map"
    VERBATIM)
  list(APPEND corv_cpmaps ${out})
endforeach()
add_custom_target(corv_codepages ALL DEPENDS ${corv_cpmaps})
add_dependencies(corvcore corv_codepages)
