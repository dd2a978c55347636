#!/usr/bin/env bash
# The window for Windows under Wine against the Linux build, side by side in one run on one Xvfb display:
#   - start-up: process start until the window named Brenvast1.0 is on the screen (xdotool sees it mapped), the
#     Linux build (xcb) and the exe under Wine taking turns;
#   - start-up the plain way, `wine PROGRAM` to the window's MapNotify (no polling, no wrapper), of the exe and of a
#     minimal Qt window built against the same Qt for Windows (bench/StartupMinimal.cpp);
#   - a 16 MB "上传1" from the exe under Wine (from the click to the host's log line for the request) against
#     `curl -F` of the same file to the same host, and a plain Winsock sender of the same form under the same Wine
#     (bench/WinsockSender.c) as the floor;
#   - the portable zip's size, and what takes the room.
#   bench/windows_bench.sh LINUX-BUILD WINDOWS-BUILD [ROUNDS]
# Medians are printed; nothing is asserted.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/common.sh"
linux=$(cd "${1:?usage: windows_bench.sh LINUX-BUILD WINDOWS-BUILD [ROUNDS]}" && pwd)
windows=$(cd "${2:?usage: windows_bench.sh LINUX-BUILD WINDOWS-BUILD [ROUNDS]}" && pwd)
rounds=${3:-5}
fixture_tool=$here/tests/windows/wine-fixture
port=$(sed -n 's/^BRENVAST_HOST_PORT:[A-Z]*=//p' "$windows/CMakeCache.txt")
zip=$(ls "$windows"/packages/brenvast-*-windows-x64.zip)

work=$(mktemp -d)
fixture=$work/wine
host_pid="" app_pid=""
finish() {
    for pid in $app_pid $host_pid; do kill "$pid" 2>/dev/null || true; done
    "$fixture_tool" stop "$fixture" || true
    rm -rf "$work"
}
trap finish EXIT
"$fixture_tool" start "$fixture"
# shellcheck disable=SC1091
. "$fixture/env"
unzip -q "$zip" -d "$work"
exe=$work/Brenvast/brenvast.exe

# The floors, built here: they are no part of the program. The minimal window goes beside the exe, so that both
# load the same Qt DLLs and plugins.
qt_prefix=$(sed -n 's/^Qt6_DIR:[A-Z]*=//p' "$windows/CMakeCache.txt")
qt_prefix=$(cd "$qt_prefix/../../.." && pwd)
minimal=$work/Brenvast/startup_minimal.exe
# -w: Qt's headers, used outside its own CMake setup, warn about their export attributes.
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -w -I"$qt_prefix/include" -I"$qt_prefix/include/QtCore" \
    -I"$qt_prefix/include/QtGui" -I"$qt_prefix/include/QtWidgets" "$here/bench/StartupMinimal.cpp" \
    -L"$qt_prefix/lib" -lQt6Widgets -lQt6Gui -lQt6Core -o "$minimal"
x86_64-w64-mingw32-gcc-posix -O2 "$here/bench/WinsockSender.c" -lws2_32 -o "$work/winsock_sender.exe"
# Qt's own hand-off of a body to its HTTP thread, alone: one queued round trip between two threads per 16 KiB.
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -w -I"$qt_prefix/include" -I"$qt_prefix/include/QtCore" \
    "$here/bench/HandOffFloorMain.cpp" -L"$qt_prefix/lib" -lQt6Core -o "$work/Brenvast/handoff_floor.exe"
gcc -O2 "$here/bench/WaitMapped.c" -lX11 -o "$work/wait_mapped"

"$linux/host/brenvast-host" --listen "127.0.0.1:$port" --data "$work/data" 2>"$work/host.log" &
host_pid=$!
for _ in $(seq 100); do grep -q "listening on port" "$work/host.log" && break; sleep 0.1; done

now_ms() { echo $(($(date +%s%N) / 1000000)); }
window() { xdotool search --onlyvisible --name '^Brenvast1\.0$' 2>/dev/null | head -n1 || true; }
wait_window() {
    for _ in $(seq 3000); do
        [ -n "$(window)" ] && return 0
        sleep 0.01
    done
    echo "no window" >&2
    return 1
}
stop_app() {
    kill "$app_pid" 2>/dev/null || true
    timeout 15 tail --pid="$app_pid" -f /dev/null || kill -9 "$app_pid" 2>/dev/null || true
    app_pid=""
    for _ in $(seq 100); do [ -z "$(window)" ] && break; sleep 0.05; done
}
start_linux() {
    mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
    QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work/runtime "$linux/app/brenvast" >/dev/null 2>&1 &
    app_pid=$!
}
start_wine() {
    "$fixture_tool" run "$fixture" 300 - "$exe" >/dev/null 2>&1 &
    app_pid=$!
}

# One start of each first: Wine's first start in a prefix also starts its desktop process.
start_wine && wait_window && stop_app
start_linux && wait_window && stop_app

: >"$work/start-linux"
: >"$work/start-wine"
for _ in $(seq "$rounds"); do
    for kind in linux wine; do
        begin=$(now_ms)
        "start_$kind"
        wait_window
        echo $(($(now_ms) - begin)) >>"$work/start-$kind"
        stop_app
    done
done
linux_start=$(median <"$work/start-linux")
wine_start=$(median <"$work/start-wine")
printf 'start-up to the window on screen, median of %d: Linux %s ms, Wine %s ms (%.2f of Linux)\n' "$rounds" \
    "$linux_start" "$wine_start" "$(awk -v w="$wine_start" -v l="$linux_start" 'BEGIN { print w / l }')"

# The plain way: `wine PROGRAM` in the running prefix, timed to the X server's MapNotify for its window.
plain_start() { # NAME PROGRAM: prints the milliseconds
    local name=$1 program=$2 ready begin
    coproc watch { "$work/wait_mapped" "$name" 60; }
    read -r ready <&"${watch[0]}"
    [ "$ready" = ready ]
    begin=$(now_ms)
    (cd "$(dirname "$program")" && exec wine "$program") >/dev/null 2>&1 &
    app_pid=$!
    wait "$watch_PID"
    echo $(($(now_ms) - begin))
    stop_app
}
wine_window() { xdotool search --onlyvisible --name '^startup_minimal$' 2>/dev/null | head -n1 || true; }
: >"$work/plain-exe"
: >"$work/plain-minimal"
for _ in $(seq "$rounds"); do
    plain_start Brenvast1.0 "$exe" >>"$work/plain-exe"
    plain_start startup_minimal "$minimal" >>"$work/plain-minimal"
    for _ in $(seq 100); do [ -z "$(wine_window)" ] && break; sleep 0.05; done
done
plain_exe=$(median <"$work/plain-exe")
plain_minimal=$(median <"$work/plain-minimal")
printf 'start-up the plain way (wine PROGRAM to MapNotify), median of %d: the exe %s ms, a minimal Qt window %s ms (%.2f of it)\n' \
    "$rounds" "$plain_exe" "$plain_minimal" "$(awk -v e="$plain_exe" -v m="$plain_minimal" 'BEGIN { print e / m }')"

# 16 MB of a PNG's signature and random bytes: the host takes it as a PNG.
image $((16 * 1000 * 1000)) "$work/16m.png"
: >"$work/upload-curl"
: >"$work/upload-wine"
: >"$work/upload-winsock"
requests() { grep -c "POST /api/image.ali" "$work/host.log" || true; }
start_wine
wait_window
win=$(window)
xdotool mousemove --window "$win" 226 90 click 1
xdotool type --delay 10 "Z:${work//\//\\}\\16m.png"
for _ in $(seq "$rounds"); do
    begin=$(now_ms)
    curl -fsS -o /dev/null -F "Filedata=@$work/16m.png" "http://127.0.0.1:$port/api/image.ali"
    echo $(($(now_ms) - begin)) >>"$work/upload-curl"
    # Its own clock, from reading the file to the reply: Wine's process start is not the sockets' cost.
    (cd "$work" && wine "$work/winsock_sender.exe" "$port" /api/image.ali 16m.png) 2>/dev/null | tr -d '\r' >>"$work/upload-winsock"

    before=$(requests)
    begin=$(now_ms)
    xdotool mousemove --window "$win" 515 90 click 1
    for _ in $(seq 6000); do
        [ "$(requests)" -gt "$before" ] && break
        sleep 0.01
    done
    echo $(($(now_ms) - begin)) >>"$work/upload-wine"
    sleep 0.5
done
stop_app
curl_upload=$(median <"$work/upload-curl")
wine_upload=$(median <"$work/upload-wine")
winsock_upload=$(median <"$work/upload-winsock")
printf '16 MB "上传1", median of %d: curl -F %s ms, the exe under Wine %s ms (%.2f of curl); plain Winsock under Wine %s ms (%.2f of curl)\n' \
    "$rounds" "$curl_upload" "$wine_upload" "$(awk -v w="$wine_upload" -v c="$curl_upload" 'BEGIN { print w / c }')" \
    "$winsock_upload" "$(awk -v w="$winsock_upload" -v c="$curl_upload" 'BEGIN { print w / c }')"

handoff=$(wine "$work/Brenvast/handoff_floor.exe" 16 "$rounds" 2>/dev/null | tr -d '\r')
printf 'the hand-off alone under Wine (16 MB as 1,024 queued round trips between two threads, no socket): %s ms (%.2f of curl)\n' \
    "$handoff" "$(awk -v h="$handoff" -v c="$curl_upload" 'BEGIN { print h / c }')"

printf '\nthe portable zip: %s bytes; unpacked, the largest files:\n' "$(stat -c %s "$zip")"
unzip -l "$zip" | awk 'NF == 4 && $1 ~ /^[0-9]+$/ && $4 !~ /\/$/ { print $1, $4 }' | sort -rn | head -n 8 |
    awk '{ printf "  %6.2f MB  %s\n", $1 / 1e6, $2 }'
