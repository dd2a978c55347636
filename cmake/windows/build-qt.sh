#!/usr/bin/env bash
# Cross-builds Qt (qtbase) for 64-bit Windows from Debian's own qt6-base source package, with Debian's MinGW-w64 and
# the build machine's Qt tools of the same version. Only the targets the window and its tests use are built: Core,
# Gui, Widgets, Network, Test, and the plugins that ship (the windows and offscreen platforms, the Vista style,
# the TLS backends and the image formats); shared, so that the DLLs ship beside the exe.
#
# Qt is used where it was built (a "non-prefix" build: its install prefix is its build folder), so no install step
# asks for the targets that were left out. The build is cached outside the checkout, keyed by the Qt version and the
# configure options (and the toolchain file): a second run costs nothing, a changed target list builds only what is
# new, and a build that failed half-way goes on where it stopped. Prints the prefix, which qt-windows in the cache
# also names.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
version=6.4.2
cache=${XDG_CACHE_HOME:-$HOME/.cache}/brenvast
link=$cache/qt-windows

# Nothing from the Linux system may leak in: no pkg-config, no system copies of the bundled libraries.
# Debian's source leaves out the non-free Wintab header that the windows platform's tablet support needs. Without
# Direct2D, QtGui has no DirectWrite font database, which the windows platform would still ask for: GDI's it is.
configure=(
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF -DQT_BUILD_MANUAL_TESTS=OFF
    -DFEATURE_pkg_config=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF -DINPUT_opengl=no
    -DFEATURE_vulkan=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF
    -DFEATURE_direct2d=OFF -DFEATURE_directwrite=OFF -DFEATURE_directwrite3=OFF -DFEATURE_tabletevent=OFF
    -DFEATURE_openssl=OFF -DFEATURE_schannel=ON -DFEATURE_icu=OFF
    -DFEATURE_zstd=OFF -DFEATURE_brotli=OFF -DFEATURE_glib=OFF -DFEATURE_libproxy=OFF -DFEATURE_gssapi=OFF
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_libpng=OFF -DFEATURE_system_jpeg=OFF
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_md4c=OFF -DFEATURE_sql_sqlite=OFF
    -DFEATURE_testlib=ON -DFEATURE_widgets=ON -DFEATURE_network=ON -DFEATURE_freetype=ON
)
# The modules the window and its tests link, and every plugin windows-qt.cmake ships or the tests load.
targets=(
    Core Gui Widgets Network Test EntryPointImplementation
    QWindowsIntegrationPlugin QOffscreenIntegrationPlugin QWindowsVistaStylePlugin
    QSchannelBackendPlugin QTlsBackendCertOnlyPlugin QGifPlugin QICOPlugin QJpegPlugin
)

key=$( (echo "$version" "${configure[@]}"; cat "$here/mingw-w64-x86_64.cmake") | sha256sum | cut -c1-12)
prefix=$cache/qt-$version-mingw-$key

if [ ! -f "$prefix/.complete" ] || [ "$(sed -n 2p "$prefix/.complete")" != "${targets[*]}" ]; then
    mkdir -p "$prefix"
    started=$(date +%s)
    if [ ! -f "$prefix/.configured" ]; then
        rm -rf "$prefix" && mkdir -p "$prefix/src"
        work=$(mktemp -d "$cache/qt-source.XXXXXX")
        trap 'rm -rf "$work"' EXIT

        # apt's own source download from the Debian archives this machine already uses, with a private list and
        # state folder: the machine's /etc/apt stays as it is.
        mirrors=$(apt-get indextargets --format '$(ORIGIN)|$(REPO_URI)|$(RELEASE)|$(COMPONENT)' 'Created-By: Packages' |
                  awk -F'|' '$1 == "Debian" { print "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]", $2, $3, $4 }' |
                  sort -u)
        [ -n "$mirrors" ] || {
            echo "build-qt.sh: apt knows no Debian archive on this machine; run 'apt-get update' first" >&2
            exit 1
        }
        mkdir -p "$work/apt/lists/partial" "$work/apt/parts" "$work/apt/cache"
        echo "$mirrors" >"$work/apt/sources.list"
        apt=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=$work/apt/parts"
             -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o "APT::Sandbox::User=root")
        apt-get "${apt[@]}" -qq update
        (cd "$work" && apt-get "${apt[@]}" -qq source qt6-base >/dev/null)
        source=$(find "$work" -maxdepth 1 -type d -name "qt6-base-$version*" | head -n1)
        [ -n "$source" ] || { echo "build-qt.sh: no qt6-base $version source from apt" >&2; exit 1; }
        mv "$source"/* "$source"/.[!.]* "$prefix/src/" 2>/dev/null || true

        PKG_CONFIG=/bin/false cmake -S "$prefix/src" -B "$prefix" -G Ninja -Wno-dev \
            -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
            -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake "${configure[@]}" \
            >"$prefix/configure.log" || { tail -n 60 "$prefix/configure.log" >&2; exit 1; }
        touch "$prefix/.configured"
    fi
    # Past a failed step, so that one run shows every failure; each is printed with its command's output.
    cmake --build "$prefix" --parallel "$(nproc)" --target "${targets[@]}" -- -k 0 >"$prefix/build.log" || {
        grep -A 30 '^FAILED:' "$prefix/build.log" | grep -v 'warning:' | head -n 200 >&2
        echo "build-qt.sh: the Qt build failed; its log: $prefix/build.log" >&2
        exit 1
    }
    printf 'built in %s s\n%s\n' "$(($(date +%s) - started))" "${targets[*]}" >"$prefix/.complete"
    # Other keys' builds are stale once this one is complete.
    find "$cache" -maxdepth 1 -name "qt-$version-mingw-*" ! -name "qt-$version-mingw-$key" -exec rm -rf {} +
fi
ln -sfn "$prefix" "$link"
echo "$prefix"
