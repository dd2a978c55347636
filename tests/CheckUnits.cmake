# Installs the build into a scratch prefix and checks its systemd units: they start the binary under that prefix,
# systemd-analyze verify finds nothing to say, and the system service's exposure stays at or below the goal.
#   cmake -DBUILD=<build dir> -DPREFIX=<scratch prefix> -DSYSTEMD_ANALYZE=<path> -P CheckUnits.cmake
set(kExposureGoal 2.5)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
    message(FATAL_ERROR "cmake --install failed")
endif()

set(userUnits ${PREFIX}/share/systemd/user/brenvast-host.socket ${PREFIX}/share/systemd/user/brenvast-host.service)
set(systemUnit ${PREFIX}/lib/systemd/system/brenvast-host.service)
foreach(unit ${PREFIX}/share/systemd/user/brenvast-host.service ${systemUnit})
    file(STRINGS ${unit} start REGEX "^ExecStart=")
    if(NOT start MATCHES "^ExecStart=${PREFIX}/bin/brenvast-host ")
        message(FATAL_ERROR "${unit} does not start the installed binary: ${start}")
    endif()
endforeach()
# The user socket's port is the machine's: the host behind it must serve its own user only.
file(STRINGS ${PREFIX}/share/systemd/user/brenvast-host.service start REGEX "^ExecStart=")
if(NOT start MATCHES " --owner-only( |$)")
    message(FATAL_ERROR "the user service serves other users too: ${start}")
endif()
file(STRINGS ${PREFIX}/share/systemd/user/brenvast-host.socket listen REGEX "^ListenStream=")
if(NOT listen STREQUAL "ListenStream=127.0.0.1:47317" AND NOT listen MATCHES "^ListenStream=127\\.0\\.0\\.1:[0-9]+$")
    message(FATAL_ERROR "the user socket listens elsewhere than loopback: ${listen}")
endif()

# verify also looks up the man pages that Documentation= names, so it is shown the installed ones.
set(runtime ${PREFIX}/runtime)
file(MAKE_DIRECTORY ${runtime})
file(CHMOD ${runtime} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
foreach(scope system user)
    if(scope STREQUAL "user")
        set(units ${userUnits})
        set(flags --user)
    else()
        set(units ${systemUnit})
        set(flags)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPATH=${PREFIX}/share/man XDG_RUNTIME_DIR=${runtime}
                            ${SYSTEMD_ANALYZE} ${flags} verify ${units}
                    RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
    if(failed OR NOT said STREQUAL "")
        message(FATAL_ERROR "systemd-analyze ${flags} verify: ${said}")
    endif()
endforeach()

execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=true ${systemUnit} RESULT_VARIABLE failed
                OUTPUT_VARIABLE said ERROR_VARIABLE said)
string(REGEX MATCH "Overall exposure level for brenvast-host.service: ([0-9]+\\.[0-9]+)" found "${said}")
if(NOT found)
    message(FATAL_ERROR "no exposure figure: ${said}")
endif()
message(STATUS "brenvast-host.service exposure: ${CMAKE_MATCH_1}")
if(CMAKE_MATCH_1 GREATER kExposureGoal)
    message(FATAL_ERROR "exposure ${CMAKE_MATCH_1} is above ${kExposureGoal}")
endif()
