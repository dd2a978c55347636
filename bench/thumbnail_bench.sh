#!/usr/bin/env bash
# What the host's thumbnails cost and save. First, making one: a 12-megapixel JPEG and a large PNG, each made into a
# 320 px WebP by the host (libvips, on its first request) and by ImageMagick's `convert -thumbnail 320x320` of the
# same file, alternating in one run; every round's file carries a comment of its own, so that the host has made none
# of them yet. Wall milliseconds, and peak memory: convert's, and how far the host's rose above what it held before.
# Then a gallery page: 20 photos fetched at once as a browser does (six connections), as originals and as thumbnails
# the first time (made on request) and again (kept): bytes, and milliseconds to the last one. Prints medians.
# Usage: bench/thumbnail_bench.sh BUILD_DIR [rounds]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:?build folder}
rounds=${2:-9}
host_bin=$build/host/brenvast-host
for tool in curl convert python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "needs $tool (Debian: curl imagemagick time)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# A photo's worth of detail: smooth colour with grain, which neither format shrinks to nothing.
convert -size 4000x3000 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 90 "$work/photo.jpg"
convert -size 3000x2000 plasma:fractal -attenuate 0.2 +noise Gaussian "$work/large.png"
convert -size 2400x1800 plasma:fractal -attenuate 0.3 +noise Gaussian -quality 88 "$work/gallery.jpg"

port=$(free_port)
"$host_bin" --listen "127.0.0.1:$port" --data "$work/data" --max-size 60000000 --upload-rate 1000000 --keep-metadata \
    >/dev/null 2>&1 </dev/null &
host_pid=$!
pids+=("$host_pid")
base="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -fs -o /dev/null "$base/" && break; sleep 0.1; done

# variant FILE ROUND: a copy of FILE with a comment that names ROUND (a JPEG COM segment, a PNG tEXt chunk), so that
# it is new to the host, which keeps it as it comes (--keep-metadata); the pixels stay the same
variant() {
    python3 - "$1" "$2" "$work/v$2.${1##*.}" <<'PY'
import struct, sys, zlib
source, n, copy = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
data = open(source, "rb").read()
if data[:4] == b"\x89PNG":
    text = b"Comment\0round " + n
    chunk = struct.pack(">I", len(text)) + b"tEXt" + text + struct.pack(">I", zlib.crc32(b"tEXt" + text))
    data = data[:33] + chunk + data[33:]
else:
    text = b"round " + n
    data = data[:2] + b"\xff\xfe" + struct.pack(">H", len(text) + 2) + text + data[2:]
open(copy, "wb").write(data)
print(copy)
PY
}
# thumb_of FILE: uploads it; the thumbnail's address from the reply
thumb_of() {
    curl -fsS -F "Filedata=@$1" "$base/api/image.ali" | python3 -c 'import json, sys; print(json.load(sys.stdin)["thumb"])'
}
ms() { awk '{ printf "%.1f\n", $1 * 1000 }'; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$host_pid/status"; }

# host FILE ROUND: milliseconds for the host to answer a thumbnail it has to make, and its peak RSS rise in MB
host_once() {
    local copy thumb rss took
    copy=$(variant "$1" "$2")
    thumb=$(thumb_of "$copy")
    echo 5 >"/proc/$host_pid/clear_refs" # the peak RSS starts again from now
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$host_pid/status")
    took=$(curl -fsS -o /dev/null -w '%{time_total}\n' "$thumb" | ms)
    echo "$took $(awk -v p="$(hwm_kb)" -v r="$rss" 'BEGIN { printf "%.0f", (p - r) / 1024 }')"
}
# magick FILE ROUND: milliseconds for convert, and its peak RSS in MB
magick_once() {
    local copy start end kb
    copy=$(variant "$1" "$2")
    start=$(date +%s%N)
    kb=$(/usr/bin/time -f '%M' convert "$copy" -thumbnail 320x320 "$work/magick.webp" 2>&1 >/dev/null | tail -1)
    end=$(date +%s%N)
    echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 1e6 }') $(awk -v k="$kb" 'BEGIN { printf "%.0f", k / 1024 }')"
}

declare -A results
for round in $(seq "$rounds"); do
    # Each round in another order, so that no case always follows the same one.
    cases=("host photo.jpg" "magick photo.jpg" "host large.png" "magick large.png")
    for i in 0 1 2 3; do
        c=${cases[$(((i + round) % 4))]}
        read -r who file <<<"$c"
        results[$c]+="$("${who}_once" "$work/$file" "$round");"
    done
done
col() { tr ';' '\n' <<<"${results[$1]}" | grep . | awk -v n="$2" '{ print $n }' | median; }
printf 'one 320 px WebP thumbnail, median of %s:\n' "$rounds"
printf '  %-44s %14s %14s %16s %16s\n' "" "host ms" "convert ms" "host peak +MB" "convert peak MB"
for file in photo.jpg large.png; do
    read -r w h <<<"$(python3 -c "import struct,sys
d=open(sys.argv[1],'rb').read()
if d[:4]==b'\x89PNG': print(*struct.unpack('>II', d[16:24]))
else:
    i=2
    while d[i+1] not in (0xC0,0xC1,0xC2): i+=2+struct.unpack('>H',d[i+2:i+4])[0]
    h,w=struct.unpack('>HH',d[i+5:i+9]); print(w,h)" "$work/$file")"
    label="$w x $h ${file##*.}, $(($(stat -c %s "$work/$file") / 1000)) kB"
    printf '  %-44s %14s %14s %16s %16s\n' "$label" "$(col "host $file" 1)" "$(col "magick $file" 1)" \
        "$(col "host $file" 2)" "$(col "magick $file" 2)"
done

# --- a gallery page of 20 photos
# page URL...: bytes and milliseconds to the last of these addresses, fetched six at a time on kept connections as a
# browser does, timed from inside one process
page() {
    python3 - "$@" <<'PY'
import concurrent.futures, http.client, sys, threading, time, urllib.parse
urls = sys.argv[1:]
local = threading.local()
def fetch(url):
    parts = urllib.parse.urlsplit(url)
    if not hasattr(local, "connection"):
        local.connection = http.client.HTTPConnection(parts.hostname, parts.port)
    local.connection.request("GET", parts.path)
    reply = local.connection.getresponse()
    body = reply.read()
    assert reply.status == 200, (url, reply.status)
    return len(body)
start = time.perf_counter()
with concurrent.futures.ThreadPoolExecutor(6) as pool:
    total = sum(pool.map(fetch, urls))
print(total, "%.1f" % ((time.perf_counter() - start) * 1000))
PY
}
gallery_rounds=$(((rounds + 1) / 2))
declare -A pages
for round in $(seq "$gallery_rounds"); do
    originals=() thumbs=()
    for n in $(seq 20); do
        copy=$(variant "$work/gallery.jpg" $((round * 20 + n)))
        reply=$(curl -fsS -F "Filedata=@$copy" "$base/api/image.ali")
        originals+=("$(python3 -c 'import json, sys; print(json.load(sys.stdin)["imgurl"])' <<<"$reply")")
        thumbs+=("$(python3 -c 'import json, sys; print(json.load(sys.stdin)["thumb"])' <<<"$reply")")
    done
    pages[originals]+="$(page "${originals[@]}");"
    pages[first]+="$(page "${thumbs[@]}");"
    pages[kept]+="$(page "${thumbs[@]}");"
done
pcol() { tr ';' '\n' <<<"${pages[$1]}" | grep . | awk -v n="$2" '{ print $n }' | median; }
printf 'a page of 20 %s kB photos, fetched six at a time, median of %s:\n' "$(($(stat -c %s "$work/gallery.jpg") / 1000))" \
    "$gallery_rounds"
printf '  %-36s %12s %18s\n' "" "bytes" "ms to the last"
printf '  %-36s %12s %18s\n' "originals" "$(pcol originals 1)" "$(pcol originals 2)"
printf '  %-36s %12s %18s\n' "thumbnails, made on this request" "$(pcol first 1)" "$(pcol first 2)"
printf '  %-36s %12s %18s\n' "thumbnails, kept" "$(pcol kept 1)" "$(pcol kept 2)"
