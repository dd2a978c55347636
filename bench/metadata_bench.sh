#!/usr/bin/env bash
# What taking location and camera metadata out costs an upload: a 4 MB JPEG with GPS, maker and XMP tags and the same
# photo without them, each uploaded to a host that filters (the default) and to one with --keep-metadata, alternating
# in one run. Every upload differs by one byte of image data, so that none is already stored. Prints medians.
# Usage: bench/metadata_bench.sh BUILD_DIR [rounds]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:?build folder}
rounds=${2:-15}
host_bin=$build/host/brenvast-host
for tool in curl convert exiftool; do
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
    "$host_bin" --listen "127.0.0.1:$port" --data "$work/$name" --max-size 8000000 --upload-rate 1000000 "$@" \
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
