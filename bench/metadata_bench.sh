#!/usr/bin/env bash
# What taking location and camera metadata out costs an upload: a 4 MB JPEG with GPS, maker and XMP tags and the same
# photo without them, each uploaded to a host that filters (the default) and to one with --keep-metadata, alternating
# in one run. Every upload differs by one byte of image data, so that none is already stored. Prints medians.
# Then the filter's worst cases beside a normal photo: a 13 MB photo, a 20 MB JPEG of fill bytes and restart markers
# and a 20 MB GIF of empty extensions, kept and left out in turn; for each, the filtering host's CPU time for the
# upload and how far its peak RSS rose above what it held before.
# Usage: bench/metadata_bench.sh BUILD_DIR [rounds]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:?build folder}
rounds=${2:-15}
host_bin=$build/host/brenvast-host
for tool in curl convert exiftool python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool (Debian: curl imagemagick libimage-exiftool-perl)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# Noise keeps the JPEG near 4 MB; the tags are a phone's.
convert -size 1800x1400 xc: +noise Random -quality 92 "$work/plain.jpg"
cp "$work/plain.jpg" "$work/gps.jpg"
exiftool -q -overwrite_original -GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E \
    -Make=Acme -Model="Snapper 9" -SerialNumber=SN-4711 -XMP-dc:Creator=Someone -Orientation#=6 "$work/gps.jpg"

start_host() { # VARIABLE NAME [OPTION...]: starts a host, its URL into VARIABLE
    local -n url=$1
    local name=$2 port
    shift 2
    port=$(free_port)
    "$host_bin" --listen "127.0.0.1:$port" --data "$work/$name" --max-size 25000000 --upload-rate 1000000 "$@" \
        >/dev/null 2>&1 </dev/null &
    pids+=("$!")
    for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
    url="http://127.0.0.1:$port"
}
start_host filtering filtering
start_host keeping keeping --keep-metadata

# upload URL FILE ROUND: milliseconds for one upload of FILE with one byte of its image data set to ROUND
upload() {
    local copy=$work/upload.jpg
    cp "$2" "$copy"
    printf "\\x$(printf %02x $(($3 % 200 + 1)))" | dd of="$copy" bs=1 seek=$(($(stat -c %s "$copy") - 1000)) \
        conv=notrunc status=none
    curl -fsS -o /dev/null -w '%{time_total}\n' -F "Filedata=@$copy" "$1/api/image.ali" |
        awk '{ printf "%.1f\n", $1 * 1000 }'
}

declare -A times
cases=("gps filtering" "plain filtering" "gps keeping" "plain keeping")
for round in $(seq "$rounds"); do
    # A different order each round, so that no case always follows the same one.
    for i in $(seq 0 3); do
        c=${cases[$(((i + round) % 4))]}
        read -r file host <<<"$c"
        url=$([ "$host" = filtering ] && echo "$filtering" || echo "$keeping")
        times[$c]+="$(upload "$url" "$work/$file.jpg" "$round") "
    done
done
med() { tr ' ' '\n' <<<"${times[$1]}" | grep . | median; }
printf 'upload of a %s byte JPEG, median of %s, in ms:\n' "$(stat -c %s "$work/gps.jpg")" "$rounds"
printf '  %-28s %10s %16s\n' "" "filtered" "--keep-metadata"
printf '  %-28s %10s %16s\n' "with GPS, maker and XMP tags" "$(med "gps filtering")" "$(med "gps keeping")"
printf '  %-28s %10s %16s\n' "without metadata" "$(med "plain filtering")" "$(med "plain keeping")"

# --- worst cases beside a normal photo, on the filtering host
convert -size 3200x2300 xc: +noise Random -quality 92 "$work/photo.jpg"
convert -size 64x48 xc: +noise Random "$work/small.jpg"
exiftool -q -overwrite_original -GPSLatitude=48.8584 -GPSLatitudeRef=N -Make=Acme -SerialNumber=SN-4711 \
    "$work/photo.jpg"
python3 - "$work" <<'EOF'
import sys
work = sys.argv[1]
photo = open(work + "/small.jpg", "rb").read()
scan = photo.index(b"\xff\xda")
# Between the frame and its scan, where the sniffer has already found the size.
open(work + "/fill.jpg", "wb").write(photo[:scan] + b"\xff\xff\xff\xd0" * 5_000_000 + photo[scan:])
# One transparent pixel; then empty graphic control extensions, kept, and empty comments, left out, in turn.
gif = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")
assert len(gif) == 43
open(work + "/empty.gif", "wb").write(gif[:-1] + b"\x21\xf9\x00\x21\xfe\x00" * 3_300_000 + b";")
EOF
host_pid=${pids[0]}
ticks=$(getconf CLK_TCK)
cpu_ms() { awk -v t="$ticks" '{ print ($14 + $15) * 1000 / t }' "/proc/$host_pid/stat"; }
# cost FILE ROUND: the host's CPU ms, its peak RSS growth in MB and the status, for one upload of FILE; a JPEG has
# one byte of its image data set to ROUND, so that none is already stored
cost() {
    local copy=$work/cost.${1##*.} before rss status
    cp "$1" "$copy"
    [ "${1##*.}" = jpg ] && printf "\\x$(printf %02x $(($2 % 200 + 1)))" |
        dd of="$copy" bs=1 seek=$(($(stat -c %s "$copy") - 10)) conv=notrunc status=none
    echo 5 >"/proc/$host_pid/clear_refs" # the peak RSS starts again from now
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$host_pid/status")
    before=$(cpu_ms)
    status=$(curl -sS -o /dev/null -w '%{http_code}' -F "Filedata=@$copy" "$filtering/api/image.ali")
    echo "$(awk -v a="$(cpu_ms)" -v b="$before" 'BEGIN { print a - b }')" \
        "$(awk -v p="$(awk '/^VmHWM:/ { print $2 }' "/proc/$host_pid/status")" -v r="$rss" 'BEGIN { printf "%.0f", (p - r) / 1024 }')" \
        "$status"
}
worst_rounds=$(((rounds + 2) / 3))
printf 'the filtering host, per upload, median of %s:\n' "$worst_rounds"
printf '  %-52s %8s %12s %8s\n' "" "CPU ms" "peak RSS +MB" "status"
for c in "photo.jpg:a $(stat -c %s "$work/photo.jpg") byte photo with GPS and maker tags" \
         "fill.jpg:a $(stat -c %s "$work/fill.jpg") byte JPEG of fill bytes and restarts" \
         "empty.gif:a $(stat -c %s "$work/empty.gif") byte GIF of empty extensions"; do
    file=${c%%:*}
    results=()
    for round in $(seq "$worst_rounds"); do results+=("$(cost "$work/$file" "$round")"); done
    col() { printf '%s\n' "${results[@]}" | awk -v n="$1" '{ print $n }'; }
    printf '  %-52s %8s %12s %8s\n' "${c#*:}" "$(col 1 | median)" "$(col 2 | median)" "$(col 3 | sort -u | paste -sd/)"
done
