# Install rules and the Debian package. Included once the hollowmere_agi
# target exists.
#
# Asterisk looks for AGI programs in its own directory, not on PATH, so the
# program goes there by absolute path; everything else follows
# CMAKE_INSTALL_PREFIX. With DESTDIR set (staging, and CPack's own packaging)
# the AGI directory lands below DESTDIR like every other path.
include_guard(GLOBAL)
include(GNUInstallDirs)

# STRING, not PATH: CMake would quietly make a relative -D value absolute
# against the directory cmake happened to be started in.
set(HOLLOWMERE_AGI_DIR "/var/lib/asterisk/agi-bin" CACHE STRING
    "Asterisk's AGI directory (astagidir in asterisk.conf); absolute, below DESTDIR when that is set")
if(NOT IS_ABSOLUTE "${HOLLOWMERE_AGI_DIR}")
  # A relative destination would land below the prefix, where Asterisk never
  # looks.
  message(FATAL_ERROR "HOLLOWMERE_AGI_DIR must be an absolute path, not '${HOLLOWMERE_AGI_DIR}'")
endif()

install(TARGETS hollowmere_agi
  RUNTIME DESTINATION "${HOLLOWMERE_AGI_DIR}"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
              GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS hollowmere_fastagi RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")

# Debian keeps manual pages and changelogs compressed; -n leaves name and
# time stamp out so that the same source gives the same bytes in every
# package.
find_program(HOLLOWMERE_GZIP gzip)
# usage: hollowmere_install_gzipped(SOURCE NAME DESTINATION): SOURCE as NAME.gz
function(hollowmere_install_gzipped source name destination)
  cmake_path(NORMAL_PATH source)
  set(installed "${source}")
  if(HOLLOWMERE_GZIP)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/gzipped")
    set(installed "${dir}/${name}.gz")
    add_custom_command(
      OUTPUT "${installed}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
      COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${dir}/${name}"
      COMMAND "${HOLLOWMERE_GZIP}" -9nf "${dir}/${name}"
      DEPENDS "${source}"
      COMMENT "Compressing ${name}"
      VERBATIM)
    string(MAKE_C_IDENTIFIER "${name}_gz" target)
    add_custom_target(${target} ALL DEPENDS "${installed}")
  endif()
  install(FILES "${installed}" DESTINATION "${destination}")
endfunction()
set(_hollowmere_top "${CMAKE_CURRENT_LIST_DIR}/..")
hollowmere_install_gzipped("${_hollowmere_top}/doc/hollowmere_agi.1" hollowmere_agi.1
  "${CMAKE_INSTALL_MANDIR}/man1")
hollowmere_install_gzipped("${_hollowmere_top}/doc/hollowmere_fastagi.8" hollowmere_fastagi.8
  "${CMAKE_INSTALL_MANDIR}/man8")

# The systemd units and the server's default file are written at install
# time, for the prefix that install runs with (see install_units.cmake).
install(CODE "set(HOLLOWMERE_UNIT_SOURCES \"${CMAKE_CURRENT_LIST_DIR}/../systemd\")
set(HOLLOWMERE_UNIT_WORK \"${CMAKE_CURRENT_BINARY_DIR}/systemd\")
set(HOLLOWMERE_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")")
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/install_units.cmake")

# Debian names the documentation directory after the package, not the project.
install(FILES
    "${CMAKE_CURRENT_LIST_DIR}/../examples/extensions.conf"
    "${CMAKE_CURRENT_LIST_DIR}/../examples/hollowmere_fastagi.conf"
    "${CMAKE_CURRENT_LIST_DIR}/../examples/hollowmere_agi-token.sample"
    "${CMAKE_CURRENT_LIST_DIR}/../examples/README.md"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/hollowmere-agi/examples")
# For whoever must read the outbox's database by hand, on the machine
# that has it.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/../doc/outbox-format.md"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/hollowmere-agi")
# What Debian asks of every package: the copyright and licence, and the
# package's changelog; and the lintian tags that stay, each with its reason.
install(FILES "${CMAKE_CURRENT_LIST_DIR}/../packaging/deb/copyright"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/hollowmere-agi")
hollowmere_install_gzipped("${_hollowmere_top}/packaging/deb/changelog" changelog.Debian
  "${CMAKE_INSTALL_DATAROOTDIR}/doc/hollowmere-agi")
install(FILES "${CMAKE_CURRENT_LIST_DIR}/../packaging/deb/lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME hollowmere-agi)

# --- Debian package (cpack -G DEB, or the "package" target) ---
set(HOLLOWMERE_DEB_MAINTAINER "hollowmere_agi maintainers <maintainers@hollowmere-agi.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hollowmere-agi)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# The first packaging of this version; packaging/deb/changelog names it.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "${HOLLOWMERE_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Asterisk AGI program and FastAGI server that hand messages to a web API")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Asterisk runs hollowmere_agi through its AGI application once per message.\n"
    "It posts the message as a URL-encoded form, authenticated with a bearer\n"
    "token, to the web application's message API and sets CHANNEL_RESULT and\n"
    "RESULT in the calling channel, so that the dialplan can branch on the outcome.\n"
    "The program is installed into Asterisk's AGI directory, and an example\n"
    "dialplan into /usr/share/doc/hollowmere-agi/examples.\n"
    "hollowmere_fastagi does the same as a FastAGI server that runs all the\n"
    "time and keeps its connections to the web application open. Its socket\n"
    "unit listens on 127.0.0.1:4573 once the package is installed.")
set(CPACK_DEBIAN_PACKAGE_NAME hollowmere-agi)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HOLLOWMERE_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the binary really links, whether that
# is Debian's shared libcurl or a static one (then only its own
# dependencies remain).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# https verifies against the system trust store; with a static libcurl no
# other package brings that store in.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# The socket unit is enabled and started on installation, as Debian does
# for a package's services; the default file and the profiles are
# conffiles.
set(_hollowmere_deb "${CMAKE_CURRENT_LIST_DIR}/../packaging/deb")
cmake_path(NORMAL_PATH _hollowmere_deb)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${_hollowmere_deb}/conffiles" "${_hollowmere_deb}/postinst"
    "${_hollowmere_deb}/prerm" "${_hollowmere_deb}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The build type keeps debugging information; a package carries none.
set(CPACK_STRIP_FILES ON)
include(CPack)
