# The window for Windows: the MinGW toolchain, and the Qt that build-qt.sh left in the cache.
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake")

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(BRENVAST_WINDOWS_QT "$ENV{XDG_CACHE_HOME}/brenvast/qt-windows")
else()
    set(BRENVAST_WINDOWS_QT "$ENV{HOME}/.cache/brenvast/qt-windows")
endif()
if(NOT EXISTS "${BRENVAST_WINDOWS_QT}/lib/cmake/Qt6")
    message(FATAL_ERROR "No Windows Qt at ${BRENVAST_WINDOWS_QT}: run cmake/windows/build-qt.sh first")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${BRENVAST_WINDOWS_QT}")
list(PREPEND CMAKE_PREFIX_PATH "${BRENVAST_WINDOWS_QT}")

# The binutils that go with the compiler, for stripping what ships and reading import tables.
set(CMAKE_STRIP ${BRENVAST_MINGW_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${BRENVAST_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
