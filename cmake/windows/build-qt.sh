#!/usr/bin/env bash
# Cross-builds Qt (qtbase) for 64-bit Windows from Debian's own qt6-base source package, with Debian's MinGW-w64 and
# the build machine's Qt tools of the same version. Only what the window needs: Core, Gui, Widgets, Network, Test,
# the windows and offscreen platforms, the Schannel TLS backend and the Windows style; shared, so that the DLLs ship
# beside the exe. The result is cached outside the checkout, keyed by the Qt version and this script's own text (and
# the toolchain file's), so a second run costs nothing. Prints the prefix, which qt-windows in the cache also names.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
version=6.4.2
cache=${XDG_CACHE_HOME:-$HOME/.cache}/brenvast
key=$(cat "$here/build-qt.sh" "$here/mingw-w64-x86_64.cmake" | sha256sum | cut -c1-12)
prefix=$cache/qt-$version-mingw-$key
link=$cache/qt-windows

if [ ! -f "$prefix/.complete" ]; then
    mkdir -p "$cache"
    work=$(mktemp -d "$cache/qt-build.XXXXXX")
    # The logs outlive a failed build, beside the cache.
    trap 'cp "$work"/*.log "$cache/" 2>/dev/null; rm -rf "$work"' EXIT
    started=$(date +%s)

    # apt's own source download, with a private list and state folder: the machine's /etc/apt stays as it is.
    mkdir -p "$work/apt/lists/partial" "$work/apt/parts" "$work/apt/cache"
    . /etc/os-release
    cat >"$work/apt/sources.list" <<SOURCES
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $VERSION_CODENAME main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $VERSION_CODENAME-security main
SOURCES
    apt=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=$work/apt/parts"
         -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o "APT::Sandbox::User=root")
    apt-get "${apt[@]}" -qq update
    (cd "$work" && apt-get "${apt[@]}" -qq source qt6-base >/dev/null)
    source=$(find "$work" -maxdepth 1 -type d -name "qt6-base-$version*" | head -n1)
    [ -n "$source" ] || { echo "build-qt.sh: no qt6-base $version source from apt" >&2; exit 1; }

    # ccache, where there is one, makes a build after a failed one cheap; the work folder's name changes every run.
    launcher=()
    if command -v ccache >/dev/null; then
        export CCACHE_BASEDIR=$work
        # Qt builds with precompiled headers, which ccache takes only when told that their use is safe here.
        export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    # Nothing from the Linux system may leak in: no pkg-config, no system copies of the bundled libraries.
    # Debian's source leaves out the non-free Wintab header that the windows platform's tablet support needs. Without
    # Direct2D, QtGui has no DirectWrite font database, which the windows platform would still ask for: GDI's it is.
    PKG_CONFIG=/bin/false cmake -S "$source" -B "$work/build" -G Ninja -Wno-dev "${launcher[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF -DQT_BUILD_MANUAL_TESTS=OFF \
        -DFEATURE_pkg_config=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF -DINPUT_opengl=no \
        -DFEATURE_vulkan=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
        -DFEATURE_direct2d=OFF -DFEATURE_directwrite=OFF -DFEATURE_directwrite3=OFF -DFEATURE_tabletevent=OFF \
        -DFEATURE_openssl=OFF -DFEATURE_schannel=ON -DFEATURE_icu=OFF \
        -DFEATURE_zstd=OFF -DFEATURE_brotli=OFF -DFEATURE_glib=OFF -DFEATURE_libproxy=OFF -DFEATURE_gssapi=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF \
        -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_libpng=OFF -DFEATURE_system_jpeg=OFF \
        -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_md4c=OFF -DFEATURE_sql_sqlite=OFF \
        -DFEATURE_testlib=ON -DFEATURE_widgets=ON -DFEATURE_network=ON -DFEATURE_freetype=ON \
        >"$work/configure.log" || { tail -n 60 "$work/configure.log" >&2; exit 1; }
    # Past a failed step, so that one run shows every failure; each is printed with its command's output.
    cmake --build "$work/build" --parallel "$(nproc)" -- -k 0 >"$work/build.log" || {
        grep -A 30 '^FAILED:' "$work/build.log" | grep -v 'warning:' | head -n 200 >&2
        echo "build-qt.sh: the Qt build failed; its log: $cache/build.log" >&2
        exit 1
    }
    cmake --install "$work/build" >/dev/null
    echo "built in $(($(date +%s) - started)) s" >"$prefix/.complete"
    # Other keys' builds are stale once this one is complete.
    find "$cache" -maxdepth 1 -name "qt-$version-mingw-*" ! -name "qt-$version-mingw-$key" -exec rm -rf {} +
fi
ln -sfn "$prefix" "$link"
echo "$prefix"
