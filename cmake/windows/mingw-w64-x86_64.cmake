# 64-bit Windows with Debian's MinGW-w64, posix thread model (Qt and std::thread need it). Qt's cross-build
# (build-qt.sh) uses this file alone; the window's "windows" preset uses windows-qt.cmake, which adds that Qt.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRENVAST_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRENVAST_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRENVAST_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRENVAST_MINGW_TRIPLE}-windres)

# Libraries and headers only from the MinGW sysroot (and the Windows Qt), never the Linux system's; tools from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${BRENVAST_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# moc, rcc and uic are the build machine's own Qt of the same version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
