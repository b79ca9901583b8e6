# Run by CPack after it made the Debian package (CPACK_POST_BUILD_SCRIPTS): corrects the
# Installed-Size field. CPack counts every symbolic link at the size of the file it points
# to, so the eight link names made the program count nine times and apt announced several
# times the disk space the package takes. The field is recomputed as dpkg-gencontrol does it
# (each regular file rounded up to KiB, every other entry 1 KiB) and the package is built
# again from its unpacked tree by dpkg-deb, owned by root as CPack made it.
# dpkg-deb builds with gzip, xz or zstd; CPack's lzma and bzip2 become xz.
set(compression "${CPACK_DEBIAN_COMPRESSION_TYPE}")
if(NOT compression MATCHES "^(gzip|xz|zstd)$")
  set(compression xz)
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()

  set(kib 0)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  foreach(entry IN LISTS entries)
    string(FIND "${entry}" "${tree}/DEBIAN" at)
    if(at EQUAL 0)
      continue()
    endif()
    if(IS_SYMLINK "${entry}" OR IS_DIRECTORY "${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${entry}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()

  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control
    "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(
    COMMAND dpkg-deb --root-owner-group "-Z${compression}" --build
            "${tree}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "${deb}: Installed-Size ${kib} KiB")
endforeach()
