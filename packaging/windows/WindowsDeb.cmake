# The Debian package brenvast-windows: the portable zip for Windows, for a brenvast-host on this machine to hand out
# (stamped with the host's own address) or to serve as it is. Architecture all: nothing in it runs on Debian.
#   cmake -DZIP=... -DOUT=...deb -DVERSION=... -DSOURCE=packaging -DWORK=folder -P WindowsDeb.cmake
cmake_minimum_required(VERSION 3.25)
find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(GZIP gzip REQUIRED)

set(root "${WORK}/root")
set(share "${root}/usr/share")
file(REMOVE_RECURSE "${root}")
file(MAKE_DIRECTORY "${root}/DEBIAN" "${share}/brenvast-windows" "${share}/doc/brenvast-windows")

file(COPY_FILE "${ZIP}" "${share}/brenvast-windows/brenvast-windows-x64.zip")
file(COPY_FILE "${SOURCE}/debian/copyright" "${share}/doc/brenvast-windows/copyright")
set(PACKAGE brenvast-windows)
set(BRENVAST_PACKAGE_VERSION "${VERSION}")
configure_file("${SOURCE}/debian/changelog.in" "${share}/doc/brenvast-windows/changelog" @ONLY)
execute_process(COMMAND "${GZIP}" -9nf "${share}/doc/brenvast-windows/changelog" COMMAND_ERROR_IS_FATAL ANY)

file(SIZE "${ZIP}" zip_bytes)
math(EXPR installed_kib "(${zip_bytes} + 1023) / 1024 + 8")
file(WRITE "${root}/DEBIAN/control" "Package: brenvast-windows
Version: ${VERSION}
Architecture: all
Maintainer: Brenvast developers <dev@brenvast.invalid>
Installed-Size: ${installed_kib}
Section: web
Priority: optional
Suggests: brenvast-host
Description: Windows client of Brenvast, for a brenvast-host to hand out
 The portable zip of the Brenvast window for 64-bit Windows: a small window
 that uploads a local image file, or the address of an online image, to an
 image API, shows the reply and puts the image's public link on the clipboard.
 .
 brenvast-host offers it to its Windows users with its own address stamped
 in, on its front page, once it has a public URL; \"brenvast-host client
 windows\" writes such a zip for any address.
")
set(md5sums "")
file(GLOB_RECURSE payload RELATIVE "${root}" "${root}/usr/*")
list(SORT payload)
foreach(path IN LISTS payload)
    file(MD5 "${root}/${path}" sum)
    string(APPEND md5sums "${sum}  ${path}\n")
endforeach()
file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")

# Files 0644 and folders 0755 whatever the umask, owned by root, in a reproducible order.
file(GLOB_RECURSE files LIST_DIRECTORIES true "${root}/*")
foreach(path IN LISTS files)
    if(IS_DIRECTORY "${path}")
        file(CHMOD "${path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
             WORLD_READ WORLD_EXECUTE)
    else()
        file(CHMOD "${path}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
endforeach()
execute_process(COMMAND "${DPKG_DEB}" --root-owner-group -Zxz --build "${root}" "${OUT}" OUTPUT_QUIET
                COMMAND_ERROR_IS_FATAL ANY)
