# The Debian version of a build, by the image API it uploads to: cmake -P CheckPackageVersion.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../packaging/PackageVersion.cmake)
set(cases
    "http://127.0.0.1:47317|47317|1.0.0"
    "http://127.0.0.1:8080|47317|1.0.0+127.0.0.1.8080"
    "https://img.example.net|47317|1.0.0+img.example.net"
    "https://img.example.net:8443/api/|47317|1.0.0+img.example.net.8443"
    "http://[2001:db8::7]:80|47317|1.0.0+2001.db8.7.80")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 base)
    list(GET fields 1 port)
    list(GET fields 2 expected)
    brenvast_package_version(version 1.0.0 "${base}" ${port})
    if(NOT version STREQUAL expected)
        message(FATAL_ERROR "${base}: ${version}, not ${expected}")
    endif()
endforeach()
message(STATUS "package versions as expected")
