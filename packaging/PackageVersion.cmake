# A packager's build for another image API is a version of its own (1.0.0+img.example.net), so that it installs over
# the default build rather than being taken for the same package; the default build keeps the plain version.
function(brenvast_package_version out version api_base host_port)
    if(api_base STREQUAL "http://127.0.0.1:${host_port}")
        set(${out} ${version} PARENT_SCOPE)
        return()
    endif()
    string(REGEX REPLACE "^[A-Za-z]+://" "" site "${api_base}")
    string(REGEX REPLACE "[/?#].*$" "" site "${site}")
    # Debian versions take letters, digits and dots after the "+".
    string(REGEX REPLACE "[^A-Za-z0-9]+" "." site "${site}")
    string(REGEX REPLACE "^\\.|\\.$" "" site "${site}")
    set(${out} "${version}+${site}" PARENT_SCOPE)
endfunction()
