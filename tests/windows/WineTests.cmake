# The Windows build's tests run under Wine, all in one throw-away prefix with a display of its own (wine-fixture),
# made by the first test of the run and removed by the last.
set(BRENVAST_WINE_FIXTURE ${CMAKE_CURRENT_LIST_DIR}/wine-fixture)
set(BRENVAST_WINE_DIR ${CMAKE_CURRENT_BINARY_DIR}/wine)

# Where the test programs find their DLLs: Qt's own folder and the MinGW runtime's (':' between).
include(${PROJECT_SOURCE_DIR}/cmake/windows/MinGWRuntime.cmake)
brenvast_windows_dll_dirs(dll_dirs)
list(JOIN dll_dirs ":" dll_dirs)
set(BRENVAST_WINE_DLL_DIRS "${dll_dirs}")

# Test programs built here start through the fixture: wine-fixture run DIR SECONDS DLL-DIRS PROGRAM ARG...
set(CMAKE_CROSSCOMPILING_EMULATOR ${BRENVAST_WINE_FIXTURE} run ${BRENVAST_WINE_DIR} 110 ${BRENVAST_WINE_DLL_DIRS})

add_test(NAME wine_prefix_start COMMAND ${BRENVAST_WINE_FIXTURE} start ${BRENVAST_WINE_DIR})
set_tests_properties(wine_prefix_start PROPERTIES FIXTURES_SETUP wine LABELS windows TIMEOUT 360)
add_test(NAME wine_prefix_stop COMMAND ${BRENVAST_WINE_FIXTURE} stop ${BRENVAST_WINE_DIR})
set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine LABELS windows TIMEOUT 90)

function(brenvast_under_wine test)
    set_property(TEST ${test} APPEND PROPERTY LABELS windows)
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED wine)
endfunction()

# The test programs find Qt's plugins in its own folder; Qt's catalogues for them are Debian's (the same that ship).
if(BRENVAST_QT_CATALOGUE)
    get_filename_component(catalogues ${BRENVAST_QT_CATALOGUE} DIRECTORY)
    file(WRITE ${PROJECT_BINARY_DIR}/qt.conf "[Paths]\nPrefix = Z:${QT6_INSTALL_PREFIX}\nTranslations = Z:${catalogues}\n")
endif()
