# Runs at install time, when the prefix is known: /usr for the Debian
# package, /usr/local by default from source. The service unit names the
# program and the default file by absolute path, so it is written now.
#
# A prefix of /usr is the distribution's own: units and the default file go
# where Debian 12 keeps them, /lib/systemd/system and /etc/default. Any other
# prefix keeps all of it below itself, clear of the package's files;
# systemd also reads units from /usr/local/lib/systemd/system.
#
# Set by the install rules: HOLLOWMERE_UNIT_SOURCES (the systemd directory
# of the source tree), HOLLOWMERE_UNIT_WORK (a scratch directory in the
# build tree), HOLLOWMERE_SBINDIR (the program's directory, relative to the
# prefix or absolute).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(root "")
else()
  set(root "${CMAKE_INSTALL_PREFIX}")
endif()
cmake_path(ABSOLUTE_PATH HOLLOWMERE_SBINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
           OUTPUT_VARIABLE sbindir)
set(HOLLOWMERE_FASTAGI_PROGRAM "${sbindir}/hollowmere_fastagi")
set(HOLLOWMERE_FASTAGI_DEFAULTS "${root}/etc/default/hollowmere_fastagi")
set(HOLLOWMERE_FASTAGI_CONFIG "${root}/etc/hollowmere/hollowmere_fastagi.conf")
set(HOLLOWMERE_FASTAGI_TOKEN "${root}/etc/hollowmere/token")

configure_file("${HOLLOWMERE_UNIT_SOURCES}/hollowmere_fastagi.service.in"
               "${HOLLOWMERE_UNIT_WORK}/hollowmere_fastagi.service" @ONLY)
file(INSTALL DESTINATION "${root}/lib/systemd/system" TYPE FILE FILES
     "${HOLLOWMERE_UNIT_WORK}/hollowmere_fastagi.service"
     "${HOLLOWMERE_UNIT_SOURCES}/hollowmere_fastagi.socket")

# The default file and the profiles are the administrator's once they
# exist: a later install from source leaves them alone (the package's
# copies are conffiles, which dpkg looks after). Root alone may read the
# default file, as it may hold a proxy password; the profiles name where
# tokens are, so they are kept from other users too. The token itself is
# the administrator's to write.
if(NOT EXISTS "$ENV{DESTDIR}${HOLLOWMERE_FASTAGI_DEFAULTS}")
  file(INSTALL DESTINATION "${root}/etc/default" TYPE FILE
       FILES "${HOLLOWMERE_UNIT_SOURCES}/hollowmere_fastagi.default"
       RENAME hollowmere_fastagi
       PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
if(NOT EXISTS "$ENV{DESTDIR}${HOLLOWMERE_FASTAGI_CONFIG}")
  file(INSTALL DESTINATION "${root}/etc/hollowmere" TYPE FILE
       FILES "${HOLLOWMERE_UNIT_SOURCES}/../examples/hollowmere_fastagi.conf"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
