# The folders that hold the DLLs a MinGW-built program needs beyond Windows' own: Qt's, and the MinGW runtime's
# (libstdc++, libgcc, winpthread), as the compiler itself names them.
function(brenvast_windows_dll_dirs out)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll OUTPUT_VARIABLE libstdcxx
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll OUTPUT_VARIABLE libwinpthread
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(libstdcxx_dir ${libstdcxx} DIRECTORY)
    get_filename_component(libwinpthread ${libwinpthread} REALPATH)
    get_filename_component(libwinpthread_dir ${libwinpthread} DIRECTORY)
    set(${out} "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}" ${libstdcxx_dir} ${libwinpthread_dir} PARENT_SCOPE)
endfunction()
