# Installing (`cmake --install`) and the Debian package (`cpack -G DEB`); docs/packaging.md
# explains the layout.
#
# The program folder is laid out as the program expects to find itself: the executable, one
# link name per host of the host table, VERSION, the painter beside the executable (POSIX)
# and the eXact helper in helpers/OVeXact. On POSIX it is a private folder under lib, and
# bin holds a link to the executable for the operator; on Windows the prefix itself is the
# program folder. Every link is relative, so the installed tree can be moved or staged (a
# package build installs into a scratch folder first).
#
# Everything the product installs is in the component `program`; `tools` (left out of a
# plain install and of the package) holds ov-host-client for developers:
#   cmake --install build --component tools --prefix /opt/ov

if(WIN32)
  set(ov_default_program_dir ".")
else()
  set(ov_default_program_dir "lib/ov-instrument-host")
endif()
set(OV_INSTALL_PROGRAM_DIR "${ov_default_program_dir}" CACHE STRING
  "Program folder, relative to the install prefix")
set(OV_INSTALL_BIN_DIR "bin" CACHE STRING
  "Folder of the operator's link to the program (POSIX), relative to the install prefix")
if(IS_ABSOLUTE "${OV_INSTALL_PROGRAM_DIR}" OR IS_ABSOLUTE "${OV_INSTALL_BIN_DIR}")
  message(FATAL_ERROR "OV_INSTALL_PROGRAM_DIR and OV_INSTALL_BIN_DIR are relative to the "
    "install prefix, so that the links between them stay relative")
endif()

install(TARGETS ov-instrument-host RUNTIME DESTINATION "${OV_INSTALL_PROGRAM_DIR}"
  COMPONENT program)
if(TARGET ov-patch-window)
  install(TARGETS ov-patch-window RUNTIME DESTINATION "${OV_INSTALL_PROGRAM_DIR}"
    COMPONENT program)
endif()
install(TARGETS OVeXact RUNTIME DESTINATION "${OV_INSTALL_PROGRAM_DIR}/helpers/OVeXact"
  COMPONENT program)
install(FILES "${OV_BIN_DIR}/VERSION" DESTINATION "${OV_INSTALL_PROGRAM_DIR}"
  COMPONENT program)
if(TARGET ov-host-client)
  install(TARGETS ov-host-client RUNTIME DESTINATION "${OV_INSTALL_BIN_DIR}"
    COMPONENT tools EXCLUDE_FROM_ALL)
endif()

# The links are made when installing, under DESTDIR and the prefix chosen then. Symbolic and
# relative on POSIX; on Windows hard links (symbolic links there need a privilege an
# ordinary installation should not ask for), or copies where the file system has none.
set(ov_executable "ov-instrument-host${CMAKE_EXECUTABLE_SUFFIX}")
if(WIN32)
  set(ov_link_code "
  file(CREATE_LINK \"\${ov_program_dir}/${ov_executable}\" \"\${ov_link}\" COPY_ON_ERROR)")
else()
  set(ov_link_code "
  file(CREATE_LINK \"${ov_executable}\" \"\${ov_link}\" SYMBOLIC)")
endif()
install(CODE "
set(ov_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
set(ov_program_dir \"\${ov_root}/${OV_INSTALL_PROGRAM_DIR}\")
foreach(ov_name ${OV_LINK_NAMES})
  set(ov_link \"\${ov_program_dir}/\${ov_name}${CMAKE_EXECUTABLE_SUFFIX}\")
  message(STATUS \"Installing: \${ov_link}\")
  file(REMOVE \"\${ov_link}\")${ov_link_code}
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${ov_link}\")
endforeach()
" COMPONENT program)
if(NOT WIN32)
  # The operator's command: bin/ov-instrument-host -> ../lib/ov-instrument-host/ov-instrument-host.
  install(CODE "
set(ov_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
set(ov_bin_dir \"\${ov_root}/${OV_INSTALL_BIN_DIR}\")
set(ov_bin_link \"\${ov_bin_dir}/${ov_executable}\")
file(RELATIVE_PATH ov_relative \"\${ov_bin_dir}\"
  \"\${ov_root}/${OV_INSTALL_PROGRAM_DIR}/${ov_executable}\")
message(STATUS \"Installing: \${ov_bin_link}\")
file(MAKE_DIRECTORY \"\${ov_bin_dir}\")
file(REMOVE \"\${ov_bin_link}\")
file(CREATE_LINK \"\${ov_relative}\" \"\${ov_bin_link}\" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${ov_bin_link}\")
" COMPONENT program)
endif()

# The Debian package: cpack -G DEB from a configured and built tree (docs/packaging.md).
set(CPACK_PACKAGE_NAME "ov-instrument-host")
set(CPACK_PACKAGE_VERSION "${OV_PACKAGE_VERSION}")
set(CPACK_PACKAGE_VENDOR "Ovalis")
set(OV_PACKAGE_CONTACT "Ovalis Tessaline maintainers <tessaline@ovalis.example>" CACHE STRING
  "Maintainer field of the package")
set(OV_PACKAGE_HOMEPAGE "https://ovalis.example/tessaline" CACHE STRING
  "Homepage field of the package")
set(CPACK_PACKAGE_CONTACT "${OV_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "native host through which a web page drives colour-measurement instruments")
set(CPACK_PACKAGE_DESCRIPTION
  "One program, reached through one link name per instrument, that a browser extension starts \
over Chrome native messaging: it drives X-Rite, Konica Minolta, Nix and Techkon instruments \
through their makers' libraries (loaded at run time), lists the displays the machine drives, \
paints unmanaged measurement patches and installs display profiles.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};program;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${OV_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz" CACHE STRING "Compression of the package's data")
# Depends comes from what the programs link (the host: the C library alone; the painter:
# Xlib, RandR, Xft); what the host loads when a command first needs it is recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "libx11-6, libxrandr2, libwayland-client0, libxext6, libxss1, libssl3, libdbus-1-3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "colord")
# CPack counts each link name at the size of the program: the size is set right afterwards.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/deb_installed_size.cmake")
include(CPack)
