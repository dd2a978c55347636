# Runs at install time (cmake --install, cpack), so that the units name the prefix actually installed to.
#   BRENVAST_UNITS: user or system; BRENVAST_UNIT_SOURCE, BRENVAST_UNIT_OUTPUT, BRENVAST_BIN, BRENVAST_HOST_PORT,
#   BRENVAST_DEFAULTS_FILE, BRENVAST_SYSTEM_UNIT_DIR (where Debian keeps system units, for the /usr prefix).
set(BINDIR "${CMAKE_INSTALL_PREFIX}/${BRENVAST_BIN}")
# One folder per destination, so that installs into several prefixes at once (the tests) do not meet.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(BRENVAST_UNIT_OUTPUT "${BRENVAST_UNIT_OUTPUT}/${destination}")
# /usr is the distribution's own prefix: configuration in /etc, system units where systemd's package keeps them.
# User units: /usr/lib/systemd/user is where Debian's deb-systemd-helper looks (it keeps an administrator's "disable"
# across upgrades, and cleans up on purge); other prefixes, ~/.local among them, use share/systemd/user, which user
# managers search under $XDG_DATA_DIRS and ~/.local/share.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(SYSCONFDIR /etc)
    set(systemUnits "${BRENVAST_SYSTEM_UNIT_DIR}")
    set(userUnits /usr/lib/systemd/user)
else()
    set(SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
    set(systemUnits "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
    set(userUnits "${CMAKE_INSTALL_PREFIX}/share/systemd/user")
endif()

if(BRENVAST_UNITS STREQUAL "user")
    configure_file("${BRENVAST_UNIT_SOURCE}/brenvast-host.socket.in" "${BRENVAST_UNIT_OUTPUT}/user/brenvast-host.socket"
                   @ONLY)
    configure_file("${BRENVAST_UNIT_SOURCE}/brenvast-host.user.service.in"
                   "${BRENVAST_UNIT_OUTPUT}/user/brenvast-host.service" @ONLY)
    file(INSTALL DESTINATION "${userUnits}" TYPE FILE
         FILES "${BRENVAST_UNIT_OUTPUT}/user/brenvast-host.socket" "${BRENVAST_UNIT_OUTPUT}/user/brenvast-host.service")
else()
    configure_file("${BRENVAST_UNIT_SOURCE}/brenvast-host.service.in"
                   "${BRENVAST_UNIT_OUTPUT}/system/brenvast-host.service" @ONLY)
    file(INSTALL DESTINATION "${systemUnits}" TYPE FILE FILES "${BRENVAST_UNIT_OUTPUT}/system/brenvast-host.service")
    # Secrets go into this file: root only.
    file(INSTALL DESTINATION "${SYSCONFDIR}/default" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE RENAME brenvast-host
         FILES "${BRENVAST_DEFAULTS_FILE}")
endif()
