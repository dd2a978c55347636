#!/usr/bin/env bash
# Uploads over a shaped link, the time a user feels: the real host in a network namespace of its own, reached over a
# veth pair whose two ends are shaped with htb (100 and 20 Mbit/s by default, then unshaped as the reference for the
# clients' own pace). Over each link, "上传1" of the same file from the Linux build (xcb) and from the exe under Wine,
# side by side with `curl -F` of it to the same host, in turns, each round in a new order; every time runs from the
# start of the upload (the click, or curl's start) to the host's log line for the request. Where Wine and MinGW are,
# two floors under Wine without Qt go beside them (bench/WinsockSender.c): the same form in plain 16 KiB send()s, and
# the same with each piece handed over between two threads first, as Qt hands a body to its HTTP thread. Medians and
# ratios are printed; nothing is asserted. A client that cannot upload (a dialog, a window that ended or is ready again
# with no request at the host) stops the run within seconds, saying why.
#   bench/uplink_bench.sh LINUX-BUILD [WINDOWS-BUILD|-] [ROUNDS] [SIZES-MB] [LINKS]
#     SIZES-MB: comma-separated, MB of 1,000,000 bytes (default 2,16,20); LINKS: comma-separated htb rates, or
#     "none" for the bare veth (default 100mbit,20mbit,none). UPLINK_DELAY_MS (default 10) is added each way with
#     netem where the kernel has it.
# Needs root for the namespace; only the namespace pair's own addresses (a /30 of 198.18.0.0/15, the range kept for
# benchmarks) are used, and the namespace and the veth go on every exit.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: uplink_bench.sh LINUX-BUILD [WINDOWS-BUILD|-] [ROUNDS] [SIZES-MB] [LINKS]"
linux=$(cd "${1:?$usage}" && pwd)
windows=${2:--}
rounds=${3:-5}
IFS=, read -r -a sizes <<<"${4:-2,16,20}"
IFS=, read -r -a links <<<"${5:-100mbit,20mbit,none}"
delay_ms=${UPLINK_DELAY_MS:-10}
# shellcheck source=bench/common.sh
. "$here/bench/common.sh"

if [ "$(id -u)" != 0 ]; then
    echo "uplink_bench: needs root, for the network namespace and the shaped veth pair; not run" >&2
    exit 1
fi
for tool in ip tc curl Xvfb xdotool xclip import strip zip unzip; do
    command -v "$tool" >/dev/null || { echo "uplink_bench: $tool is missing; not run" >&2; exit 1; }
done
[ "$windows" = - ] || windows=$(cd "$windows" && pwd)
zip_windows=""
if [ "$windows" != - ]; then
    zip_windows=$(ls "$windows"/packages/brenvast-*-windows-x64.zip)
fi

# Nothing goes through a proxy: the clients talk to the namespace's address alone.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

# Names of this run's own, so that two runs do not meet (an interface name holds at most 15 bytes).
ns=brv-uplink-$$
outside=bvu$$o
inside=bvu$$i
work=$(mktemp -d)
host_pid="" linux_pid="" wine_pid="" xvfb_pid="" tail_pid="" wine_started=no
finish() {
    for pid in $linux_pid $wine_pid $host_pid $tail_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
    [ "$wine_started" = no ] || "$here/tests/windows/wine-fixture" stop "$work/wine" || true
    ip netns delete "$ns" 2>/dev/null || true # takes the inside end, and with it the pair
    ip link delete "$outside" 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

# A /30 of the benchmarking range that no interface here has: .1 outside, .2 inside.
subnet=""
for _ in $(seq 50); do
    candidate="198.$((18 + RANDOM % 2)).$((RANDOM % 256)).$((RANDOM % 64 * 4))"
    ip -4 -o addr show | grep -q " ${candidate%.*}\." || { subnet=$candidate; break; }
done
[ -n "$subnet" ] || { echo "uplink_bench: no free /30 in 198.18.0.0/15" >&2; exit 1; }
near=${subnet%.*}.$((${subnet##*.} + 1))
far=${subnet%.*}.$((${subnet##*.} + 2))
ip netns add "$ns"
ip link add "$outside" type veth peer name "$inside"
ip link set "$inside" netns "$ns"
ip addr add "$near/30" dev "$outside"
ip link set "$outside" up
ip -n "$ns" addr add "$far/30" dev "$inside"
ip -n "$ns" link set "$inside" up
ip -n "$ns" link set lo up

# Both ends: the upload leaves through the outside end, the replies through the inside one.
netem=no
shape_end() { # RATE TC-COMMAND...: an htb rate such as 100mbit, or none
    local rate=$1
    shift
    "$@" qdisc del root 2>/dev/null || true
    [ "$rate" = none ] && return 0
    "$@" qdisc add root handle 1: htb default 10 || { echo "uplink_bench: no htb qdisc in this kernel; not run" >&2; exit 1; }
    # One class, so its quantum only has to be in range.
    "$@" class add parent 1: classid 1:10 htb rate "$rate" ceil "$rate" quantum 60000
    if [ "$delay_ms" != 0 ] && "$@" qdisc add parent 1:10 handle 10: netem delay "${delay_ms}ms" 2>/dev/null; then
        netem=yes
    fi
}
shape() { # RATE
    shape_end "$1" tc_at "" "$outside"
    shape_end "$1" tc_at "$ns" "$inside"
}
tc_at() { # NETNS-OR-EMPTY DEVICE OBJECT VERB ARG...: tc OBJECT VERB dev DEVICE ARG..., in that namespace
    local where=$1 dev=$2 object=$3 verb=$4
    shift 4
    tc ${where:+-n "$where"} "$object" "$verb" dev "$dev" "$@"
}

port=$(free_port)
mkdir -p "$work/data"
: >"$work/host.log"
ip netns exec "$ns" "$linux/host/brenvast-host" --listen "$far:$port" --data "$work/data" --upload-rate 1000000 \
    --allow-upload-from "$near/32" \
    2>>"$work/host.log" &
host_pid=$!
for _ in $(seq 100); do grep -q "listening on port" "$work/host.log" && break; sleep 0.1; done
grep -q "listening on port" "$work/host.log" || { cat "$work/host.log" >&2; exit 1; }
api=http://$far:$port

# The host's log, line by line as it is written: the end of each timed upload.
exec {log_fd}< <(exec tail -n0 -F "$work/host.log" 2>/dev/null)
tail_pid=$!
# Waits for the next request's log line; prints the milliseconds since START. Fails on anything but a 200, after
# wait_seconds, and, checked every two seconds from the third, where a window's upload cannot come: a dialog instead
# (a file that cannot be read), the window ended, or "上传1" ready at two checks in a row with no request between
# them (a host that cannot be reached, which the window says in its status bar). Once, a window found ready so is
# clicked again and timed from that click: under load a click was seen to go untaken.
until_logged() { # START CLIENT
    local line deadline=$((SECONDS + wait_seconds)) check=$((SECONDS + 3)) ready=0 clicked=once
    while [ "$SECONDS" -lt "$deadline" ]; do
        if read -r -t 0.2 line <&"$log_fd"; then
            case $line in
            *" POST /api/image.ali "*)
                local now=$EPOCHREALTIME fields
                read -r -a fields <<<"$line" # address, method, path, status, bytes, time
                [ "${fields[3]}" = 200 ] || { echo "uplink_bench: $2: the host answered: $line" >&2; return 1; }
                awk -v a="$1" -v b="$now" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
                return 0
                ;;
            esac
        elif [ "$SECONDS" -ge "$check" ]; then
            check=$((SECONDS + 2))
            client_stuck "$2" && return 1
            case $2 in
            linux | wine) if idle "$(window_of "$2")"; then ready=$((ready + 1)); else ready=0; fi ;;
            esac
            if [ "$ready" -ge 2 ] && [ "$clicked" = once ]; then
                echo "uplink_bench: $2: the click was not taken; clicked again" >&2
                clicked=twice ready=0 check=$((SECONDS + 3)) deadline=$((SECONDS + wait_seconds))
                set -- "$EPOCHREALTIME" "$2"
                click_upload "$2"
            elif [ "$ready" -ge 2 ]; then
                keep_screen
                echo "uplink_bench: $2: the window is ready again, but no request reached the host at $api (the" \
                    "screen, with the window's reason, is kept in $shot)" >&2
                return 1
            fi
        fi
    done
    echo "uplink_bench: $2: no request reached the host at $api within ${wait_seconds} s" >&2
    return 1
}

# Says why CLIENT's upload cannot come, and succeeds, where its window has ended or a dialog has come up.
client_stuck() { # CLIENT
    local pid
    case $1 in linux) pid=$linux_pid ;; wine) pid=$wine_pid ;; *) return 1 ;; esac
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "uplink_bench: $1: the window ended before its upload reached the host:" >&2
        tail -n 20 "$work/$1.log" >&2
        return 0
    fi
    local id WIDTH HEIGHT
    for id in $(xdotool search --onlyvisible --name . 2>/dev/null); do
        case " $known_windows " in *" $id "*) continue ;; esac
        # Wine's own helper windows are a pixel or a few wide.
        eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null | grep -E '^(WIDTH|HEIGHT)=' || echo WIDTH=0 HEIGHT=0)"
        if [ "$WIDTH" -le 50 ] || [ "$HEIGHT" -le 30 ]; then continue; fi
        keep_screen
        echo "uplink_bench: $1: a dialog came up instead of the upload, \"$(xdotool getwindowname "$id")\"" \
            "(the screen is kept in $shot)" >&2
        return 0
    done
    return 1
}
keep_screen() { import -display "$DISPLAY" -window root "$shot" 2>/dev/null || true; }

# Each client stamped for this host the program's own way (`brenvast-host client windows`); the Linux build goes
# through the same stamp in a zip of its own, stripped as the exe is, so that its site block is the only copy.
stamp() { # GENERIC-ZIP FOLDER
    "$linux/host/brenvast-host" client windows --api-base "$api" --windows-client "$1" -o "$work/stamped.zip"
    mkdir -p "$2"
    unzip -q -o "$work/stamped.zip" -d "$2"
    rm -f "$work/stamped.zip"
}
mkdir -p "$work/generic/Brenvast"
strip --strip-unneeded -o "$work/generic/Brenvast/brenvast.exe" "$linux/app/brenvast"
(cd "$work/generic" && zip -q -r ../linux-generic.zip Brenvast)
stamp "$work/linux-generic.zip" "$work/linux"
chmod +x "$work/linux/Brenvast/brenvast.exe"

# One display for both windows, side by side, so that each click lands on its own. Wine's prefix also serves the
# floors under Wine, which need no Qt (bench/WinsockSender.c): they run where Wine and MinGW are, build or not.
floors=no
if command -v wine >/dev/null && command -v x86_64-w64-mingw32-gcc-posix >/dev/null; then
    floors=yes
    x86_64-w64-mingw32-gcc-posix -O2 "$here/bench/WinsockSender.c" -lws2_32 -o "$work/winsock_sender.exe"
fi
if [ "$windows" != - ] || [ "$floors" = yes ]; then
    "$here/tests/windows/wine-fixture" start "$work/wine"
    wine_started=yes
    # shellcheck disable=SC1091
    . "$work/wine/env"
    [ "$windows" = - ] || stamp "$zip_windows" "$work/win"
else
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" </dev/null >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    DISPLAY=":$(tr -d '\n' <"$work/display")"
    export DISPLAY
fi

window_ids() { xdotool search --onlyvisible --name '^Brenvast1\.0$' 2>/dev/null || true; }
new_window() { # KNOWN-IDS LOG: prints the id of a Brenvast window that is not among them
    local deadline=$((SECONDS + 120))
    while [ "$SECONDS" -lt "$deadline" ]; do
        for id in $(window_ids); do
            case " $1 " in *" $id "*) ;; *) echo "$id"; return 0 ;; esac
        done
        sleep 0.05
    done
    echo "uplink_bench: no window" >&2
    cat "$2" >&2
    return 1
}
mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
upload_file=$work/upload.png
QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work/runtime "$work/linux/Brenvast/brenvast.exe" >"$work/linux.log" 2>&1 &
linux_pid=$!
linux_win=$(new_window "" "$work/linux.log")
xdotool windowmove "$linux_win" 0 0
clients=(curl linux)
if [ "$windows" != - ]; then
    "$here/tests/windows/wine-fixture" run "$work/wine" 3600 - "$work/win/Brenvast/brenvast.exe" >"$work/wine.log" 2>&1 &
    wine_pid=$!
    wine_win=$(new_window "$linux_win" "$work/wine.log")
    xdotool windowmove "$wine_win" 0 400
    clients+=(wine)
fi
[ "$floors" = no ] || clients+=(winsock handoff)
sleep 1
# Every visible window there is now, so that one that comes up later is a dialog.
known_windows=$(xdotool search --onlyvisible --name . 2>/dev/null | tr '\n' ' ')
shot=${TMPDIR:-/tmp}/uplink_bench-$$-dialog.png
wait_seconds=60

clipboard() { timeout 5 xclip -o -selection clipboard 2>/dev/null || true; }
clipboard_is() { [ "$(clipboard)" = "$1" ]; }
within() { # TENTHS COMMAND...: waits up to TENTHS tenths of a second for COMMAND to succeed
    local tenths=$1
    shift
    for _ in $(seq "$tenths"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
# Puts a text on the X11 clipboard that no window's copy holds; xclip serves it until another program takes it.
mark_clipboard() {
    local mark="uplink_bench $EPOCHREALTIME"
    printf '%s' "$mark" | xclip -i -selection clipboard >/dev/null 2>&1
    within 50 clipboard_is "$mark" || { echo "uplink_bench: xclip could not take the clipboard" >&2; return 1; }
}
# The path goes in once; each size then replaces the file under it. Keys go to the X focus, which a click does not
# move from a Qt window on Linux to one under Wine where there is no window manager, so each window is given it
# first; its field is read back through the clipboard before the focus moves on (under load Wine took keys in late,
# and lost the last ones when the focus went), and the first field once more at the end.
focus_field() { # WINDOW
    timeout 10 xdotool windowfocus --sync "$1" || true
    xdotool mousemove --window "$1" 226 90 click 1
    xdotool key --clearmodifiers ctrl+a
}
enter_path() { # WINDOW PATH
    focus_field "$1"
    xdotool key --clearmodifiers BackSpace
    xdotool type --delay 10 "$2"
}
check_path() { # CLIENT WINDOW PATH
    focus_field "$2"
    mark_clipboard
    xdotool key --clearmodifiers ctrl+c
    within 100 clipboard_is "$3" && return 0
    echo "uplink_bench: $1: the path typed did not land in the window's field, which holds \"$(clipboard)\"" >&2
    return 1
}
enter_path "$linux_win" "$upload_file"
check_path linux "$linux_win" "$upload_file"
if [ "$windows" != - ]; then
    enter_path "$wine_win" "Z:${upload_file//\//\\}"
    check_path wine "$wine_win" "Z:${upload_file//\//\\}"
    check_path linux "$linux_win" "$upload_file"
fi

# After a window's upload the bar's fill runs; a click while the window is busy is dropped, so the next one waits until
# "上传1" is enabled again (20 MB under Wine takes seconds): its caption is drawn grey while it is not (0.75 of
# white), black or, in a window under Wine that is not the active one, dark grey (0.47) while it is. The pointer is
# kept off it, and off both windows.
idle() { # WINDOW
    local darkest
    darkest=$(import -display "$DISPLAY" -window "$1" png:- 2>/dev/null |
        convert - -crop 60x14+487+85 +repage -colorspace Gray -format '%[fx:minima]' info: 2>/dev/null) || return 1
    awk -v d="$darkest" 'BEGIN { exit !(d < 0.6) }'
}
settle() { # CLIENT
    case $1 in
    linux | wine)
        local deadline=$((SECONDS + 120))
        until idle "$(window_of "$1")"; do
            [ "$SECONDS" -lt "$deadline" ] || {
                echo "uplink_bench: $1: the window was still busy two minutes after its upload" >&2
                return 1
            }
            sleep 0.1
        done
        ;;
    *) sleep 0.3 ;;
    esac
}
window_of() { case $1 in linux) echo "$linux_win" ;; wine) echo "$wine_win" ;; esac; }
click_upload() { xdotool mousemove --window "$(window_of "$1")" 515 90 click 1 mousemove 700 360; } # CLIENT
upload() { # CLIENT: prints the milliseconds
    local start
    case $1 in
    curl)
        start=$EPOCHREALTIME
        curl -sS -o /dev/null -F "Filedata=@$upload_file" -F "file=multipart" "$api/api/image.ali" &
        local curl_pid=$!
        until_logged "$start" curl
        wait "$curl_pid"
        ;;
    linux | wine)
        start=$EPOCHREALTIME
        click_upload "$1"
        until_logged "$start" "$1"
        ;;
    winsock | handoff)
        start=$EPOCHREALTIME
        # Their own clock, from reading the file to the reply: Wine's process start is not the upload's.
        (cd "$work" && wine "$work/winsock_sender.exe" "$port" /api/image.ali upload.png "$far" \
            "$([ "$1" = handoff ] && echo handoff || echo plain)") 2>/dev/null | tr -d '\r'
        until_logged "$start" "$1" >/dev/null
        ;;
    esac
    settle "$1"
}

printf 'Uploads over a shaped veth pair to brenvast-host in a namespace (%s), median of %d, from the start of the upload to the host'"'"'s log line\n' \
    "$far" "$rounds"
for link in "${links[@]}"; do
    shape "$link"
    if [ "$link" = none ]; then
        echo "link: the bare veth pair, unshaped (the clients' own pace)"
    elif [ "$netem" = yes ]; then
        echo "link: $link each way, htb, and ${delay_ms} ms each way (netem)"
    else
        echo "link: $link each way, htb; no netem in this kernel, so no delay (round trip under 0.1 ms)"
    fi
    printf '%8s %8s %8s' size wire curl
    for client in "${clients[@]:1}"; do printf ' %8s %6s' "$client" ratio; done
    printf '\n'
    for megabytes in "${sizes[@]}"; do
        image $((megabytes * 1000 * 1000)) "$upload_file"
        wire=-
        if [ "$link" != none ]; then
            wire=$(awk -v b=$((megabytes * 1000 * 1000)) -v r="${link%mbit}" 'BEGIN { printf "%.0f", b * 8 / (r * 1e3) }')
        fi
        # A client that cannot reach the host is given up on after three times the wire and half a minute.
        wait_seconds=$((${wire/-/0} * 3 / 1000 + 30))
        for client in "${clients[@]}"; do
            upload "$client" >/dev/null # the first stores the file; the rest meet it stored, as the rounds do
            : >"$work/times-$client"
        done
        for round in $(seq "$rounds"); do
            # A new order each round, so that none always follows the same one.
            for i in "${!clients[@]}"; do
                client=${clients[$(((i + round) % ${#clients[@]}))]}
                upload "$client" >>"$work/times-$client"
            done
        done
        curl_ms=$(median <"$work/times-curl")
        printf '%5s MB %8s %8s' "$megabytes" "$wire" "$curl_ms"
        for client in "${clients[@]:1}"; do
            ms=$(median <"$work/times-$client")
            printf ' %8s %6.2f' "$ms" "$(awk -v a="$ms" -v b="$curl_ms" 'BEGIN { print a / b }')"
        done
        printf '\n'
    done
done
echo "(ms, ratios to curl; wire: the file's bytes at the link's rate, without the form's few hundred bytes or TCP's"
echo "framing; linux, wine: \"上传1\" of the Linux build and of the exe under Wine; winsock: the same form in plain"
echo "16 KiB send()s under Wine, handoff: the same with each piece handed over between two threads as Qt hands a body"
echo "to its HTTP thread, both without Qt and timed by their own clock, from reading the file to the reply)"
