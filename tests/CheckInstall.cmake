# Installs the build into a scratch prefix and checks the desktop integration that lands there.
#   cmake -DBUILD=<build dir> -DPREFIX=<scratch prefix> [-DAPPSTREAMCLI=<path>] -P CheckInstall.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
    message(FATAL_ERROR "cmake --install failed")
endif()
foreach(installed
        bin/brenvast
        share/applications/org.brenvast.Brenvast.desktop
        share/metainfo/org.brenvast.Brenvast.metainfo.xml
        share/icons/hicolor/256x256/apps/org.brenvast.Brenvast.png)
    if(NOT EXISTS ${PREFIX}/${installed})
        message(FATAL_ERROR "not installed: ${installed}")
    endif()
endforeach()
if(APPSTREAMCLI)
    # The metadata, its launcher entry and its icon, checked together as a distribution would.
    execute_process(COMMAND ${APPSTREAMCLI} validate-tree --no-net ${PREFIX} RESULT_VARIABLE invalid)
    if(invalid)
        message(FATAL_ERROR "appstreamcli validate-tree failed")
    endif()
endif()
