#!/usr/bin/env bash
# Builds both Debian packages from the build folder, checks their contents and lintian, extracts them into a
# scratch root (nothing is installed on this machine) and runs what was extracted: the host under
# systemd-socket-activate takes the window's first upload and one from curl, and the window starts offscreen.
#   CheckPackages.sh BUILD_DIR UPLOAD_TEST_BINARY IMAGE
set -euo pipefail
build=$1 upload_test=$2 image=$3
for tool in cpack dpkg-deb lintian systemd-socket-activate curl; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (scripts/deps test package)"; exit 77; }
done

scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for log in "$scratch"/*.log; do [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; } >&2; done
    exit 1
}

# Build and look at the packages.
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
window=$(ls "$scratch"/out/brenvast_*.deb) host=$(ls "$scratch"/out/brenvast-host_*.deb)
# Listings are read whole first: grep -q leaving a pipe early would fail the pipeline under pipefail.
window_files=$(dpkg-deb -c "$window" | awk '{print $1 " " $6}')
host_files=$(dpkg-deb -c "$host" | awk '{print $1 " " $6}')
contains() { grep -qxF -- "$2" <<<"$1" || fail "$3 lacks $2"; }
for entry in '-rwxr-xr-x ./usr/bin/brenvast' \
    '-rw-r--r-- ./usr/share/applications/org.brenvast.Brenvast.desktop' \
    '-rw-r--r-- ./usr/share/metainfo/org.brenvast.Brenvast.metainfo.xml' \
    '-rw-r--r-- ./usr/share/icons/hicolor/256x256/apps/org.brenvast.Brenvast.png' \
    '-rw-r--r-- ./usr/lib/systemd/user/brenvast-host.socket' \
    '-rw-r--r-- ./usr/lib/systemd/user/brenvast-host.service' \
    '-rw-r--r-- ./usr/share/man/man1/brenvast.1.gz' \
    '-rw-r--r-- ./usr/share/doc/brenvast/copyright'; do
    contains "$window_files" "$entry" brenvast
done
for entry in '-rwxr-xr-x ./usr/bin/brenvast-host' \
    '-rw-r--r-- ./lib/systemd/system/brenvast-host.service' \
    '-rw------- ./etc/default/brenvast-host' \
    '-rw-r--r-- ./usr/share/man/man1/brenvast-host.1.gz' \
    '-rw-r--r-- ./usr/share/doc/brenvast-host/copyright'; do
    contains "$host_files" "$entry" brenvast-host
done
window_depends=$(dpkg-deb -f "$window" Depends) host_depends=$(dpkg-deb -f "$host" Depends)
[[ $window_depends == *"brenvast-host (= "* ]] || fail "brenvast does not depend on brenvast-host: $window_depends"
[[ $window_depends == *libqt6widgets6* ]] || fail "brenvast has no library dependencies: $window_depends"
[[ $host_depends == *libmicrohttpd12* ]] || fail "brenvast-host has no library dependencies: $host_depends"
[[ $(dpkg-deb -I "$window" postinst) == *"deb-systemd-helper --user enable brenvast-host.socket"* ]] \
    || fail "brenvast does not enable the user socket"
[ "$(dpkg-deb -I "$host" conffiles)" = /etc/default/brenvast-host ] || fail "the defaults file is not a conffile"
lintian --fail-on error "$window" "$host" >"$scratch/lintian.log" 2>&1 || { cat "$scratch/lintian.log"; fail "lintian"; }
grep -v 'root privileges' "$scratch/lintian.log" || true

# Extract them, as dpkg would lay them out, and check the units name the installed binary.
root=$scratch/root
dpkg-deb -x "$window" "$root"
dpkg-deb -x "$host" "$root"
# Debian's helper finds the user socket where it is installed, so that enabling it (as postinst does) makes the link.
DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=brenvast deb-systemd-helper --user enable brenvast-host.socket >"$scratch/helper.log" 2>&1 \
    || fail "deb-systemd-helper could not enable the user socket"
[ -L "$root/etc/systemd/user/sockets.target.wants/brenvast-host.socket" ] \
    || fail "deb-systemd-helper did not find the user socket: $(cat "$scratch/helper.log")"
grep -qx 'ExecStart=/usr/bin/brenvast-host --exit-when-idle 600 --owner-only' \
    "$root/usr/lib/systemd/user/brenvast-host.service" \
    || fail "the user service does not start /usr/bin/brenvast-host for its own user only"
grep -q '^ExecStart=/usr/bin/brenvast-host ' "$root/lib/systemd/system/brenvast-host.service" \
    || fail "the system service does not start /usr/bin/brenvast-host"
for binary in "$root/usr/bin/brenvast" "$root/usr/bin/brenvast-host"; do
    [[ $(ldd "$binary") != *"not found"* ]] || fail "$(basename "$binary") misses a library"
done

# The extracted host, started by the first connection to a socket held for it, as the user socket would.
started=""
for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    : >"$scratch/host.log"
    systemd-socket-activate -l "127.0.0.1:$port" "$root/usr/bin/brenvast-host" --data "$scratch/data" \
        --exit-when-idle 60 --owner-only >"$scratch/host.log" 2>&1 &
    pid=$!
    for _ in $(seq 50); do
        grep -q '^Listening on' "$scratch/host.log" && { started=yes; break; }
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$started" ] && { pids+=("$pid"); break; }
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
done
[ -n "$started" ] || fail "systemd-socket-activate found no free port"
grep -q 'brenvast-host .* listening' "$scratch/host.log" && fail "the host started before any connection"

# The window's upload (the ui library, offscreen) is the first connection.
mkdir -m 700 "$scratch/runtime"
BRENVAST_TEST_API_BASE="http://127.0.0.1:$port" BRENVAST_TEST_IMAGE="$image" QT_QPA_PLATFORM=offscreen \
    XDG_RUNTIME_DIR="$scratch/runtime" "$upload_test" || { cat "$scratch/host.log"; fail "the window's upload"; }
grep -q "links under http://127.0.0.1:$port" "$scratch/host.log" || fail "the host did not report its socket's address"

# An upload from curl, and the link it gives serves the same bytes.
reply=$(curl -sS --max-time 30 -F "Filedata=@$image" "http://127.0.0.1:$port/api/image.jd")
link=$(sed -n 's/.*"imgurl":"\([^"]*\)".*/\1/p' <<<"$reply")
[ -n "$link" ] || fail "no link in $reply"
curl -sS --max-time 30 -o "$scratch/back" "$link"
cmp -s "$image" "$scratch/back" || fail "the link does not serve the uploaded bytes"
kill "$pid"
wait "$pid" || true

# Socket-activated with an idle time, the host leaves by itself once nobody uses it, and says why.
systemd-socket-activate -l "127.0.0.1:$port" "$root/usr/bin/brenvast-host" --data "$scratch/data" --exit-when-idle 1 \
    >"$scratch/idle.log" 2>&1 &
idle_pid=$!
pids+=("$idle_pid")
for _ in $(seq 50); do grep -q '^Listening on' "$scratch/idle.log" && break; sleep 0.1; done
curl -fsS --max-time 30 -o /dev/null "http://127.0.0.1:$port/" || fail "the idle host did not answer"
# A client still sending its headers is no idleness, however slow: the host waits for its request and answers it.
exec 7<>"/dev/tcp/127.0.0.1/$port"
printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n' >&7
sleep 3
kill -0 "$idle_pid" 2>/dev/null || fail "the host left while a client was sending its headers"
printf 'Connection: close\r\n\r\n' >&7
IFS= read -r -t 10 answer <&7 || true
exec 7<&-
[[ $answer == "HTTP/1.1 200"* ]] || fail "the slow client got no answer: $answer"
idle_status=0
for _ in $(seq 300); do kill -0 "$idle_pid" 2>/dev/null || break; sleep 0.1; done
wait "$idle_pid" || idle_status=$?
[ "$idle_status" -eq 0 ] && grep -q 'idle, stopping' "$scratch/idle.log" || fail "the host did not exit when idle"

# The shipped defaults' public example, uncommented, starts the host, with a password file where the service's
# credential would be; it takes a login and refuses an upload without one.
example=$(sed -n 's/^# \(BRENVAST_HOST_OPTIONS=.*--users .*\)$/\1/p' "$root/etc/default/brenvast-host")
[ -n "$example" ] || fail "the defaults file has no example with logins"
grep -q 'LoadCredential=users:/etc/brenvast-host/users' "$root/etc/default/brenvast-host" \
    || fail "the defaults file does not say how the password file reaches the service"
BRENVAST_HOST_OPTIONS=""
eval "$example"
printf 'alice:%s\n' "$(openssl passwd -6 secret)" >"$scratch/users"
read -r -a public_options <<<"${BRENVAST_HOST_OPTIONS//\/run\/credentials\/brenvast-host.service\/users/$scratch/users}"
"$root/usr/bin/brenvast-host" --listen 127.0.0.1:0 --data "$scratch/public" "${public_options[@]}" \
    >"$scratch/public.log" 2>&1 &
public_pid=$!
pids+=("$public_pid")
for _ in $(seq 100); do grep -q 'listening on port' "$scratch/public.log" && break; sleep 0.1; done
public_port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$scratch/public.log")
[ -n "$public_port" ] || fail "the host did not start with the defaults' example"
status() { curl -s -o /dev/null -w '%{http_code}' --max-time 30 -F "Filedata=@$image" "$@"; }
[ "$(status "http://127.0.0.1:$public_port/api/image.ali")" = 401 ] || fail "the example takes uploads without a login"
[ "$(status -u alice:secret "http://127.0.0.1:$public_port/api/image.ali")" = 200 ] \
    || fail "the example refuses a good login"
kill "$public_pid"

# The extracted window starts offscreen and stays up until it is told to stop; a second copy leaves at once.
XDG_RUNTIME_DIR="$scratch/runtime" QT_QPA_PLATFORM=offscreen "$root/usr/bin/brenvast" 2>"$scratch/window.log" &
window_pid=$!
pids+=("$window_pid")
for _ in $(seq 30); do
    kill -0 "$window_pid" 2>/dev/null || { cat "$scratch/window.log"; fail "the extracted window exited"; }
    sleep 0.1
done
XDG_RUNTIME_DIR="$scratch/runtime" QT_QPA_PLATFORM=offscreen timeout 30 "$root/usr/bin/brenvast" \
    || fail "a second copy of the extracted window did not leave quietly"
kill -0 "$window_pid" 2>/dev/null || fail "the extracted window did not stay up"
kill "$window_pid"
wait "$window_pid" || true
echo "packages built, checked and run: $(basename "$window") $(basename "$host")"
