#!/usr/bin/env bash
# brenvast-host side by side with its references, alternating, in one run; prints medians and ratios.
#   serving: GET of a stored 100 KB image with wrk, against nginx serving the same file from the same folder, with
#            its access log on (as the host logs every request) and off
#   ingest:  64 uploads of 1 MB at 8 at once, against hashing and writing the same bytes with fsync
#   memory:  peak RSS of the host while 16 uploads of 20 MiB run at once
#   front page: GET / with 100,000 stored images, against a host with none
#   login:   200 uploads one after another with a login, against the same without
# The host runs as in public: with --trusted-proxy, --users and --upload-rate.
# Usage: bench/host_bench.sh BUILD_DIR [rounds]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:?build folder}
rounds=${2:-5}
host_bin=$build/host/brenvast-host
for tool in wrk nginx curl sha256sum openssl; do
    command -v "$tool" >/dev/null || { echo "needs $tool (Debian: wrk nginx-light curl)" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work" # nginx workers read the images as their own user
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

printf 'bench:%s\n' "$(openssl passwd -6 secret)" > "$work/users"
public=(--trusted-proxy 127.0.0.1/32 --users "$work/users" --upload-rate 1000000 --rate-limit-loopback)
host_port=$(free_port)
"$host_bin" --listen "127.0.0.1:$host_port" --data "$work/data" "${public[@]}" 2>/dev/null &
host_pid=$!
pids+=("$host_pid")
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$host_port/" && break; sleep 0.1; done
host_url=http://127.0.0.1:$host_port

# --- serving
image 100000 "$work/100k.png"
link=$(curl -fsS -u bench:secret -F "Filedata=@$work/100k.png" "$host_url/api/image.ali" |
    sed -n 's/.*"imgurl":"\([^"]*\)".*/\1/p')
path=${link#"$host_url"}
nginx_port=$(free_port)
logging_port=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
daemon off;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    types { image/png png; }
    server { listen 127.0.0.1:$nginx_port; root $work/data; }
    # Like for like: the host logs every request, as nginx does with its access log on (its default).
    server { listen 127.0.0.1:$logging_port; root $work/data; access_log $work/nginx/access.log; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>/dev/null &
pids+=("$!")
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$nginx_port$path" && break; sleep 0.1; done
cmp <(curl -fsS "$host_url$path") <(curl -fsS "http://127.0.0.1:$nginx_port$path")

ours=(); theirs=(); logging=()
for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
        ours+=("$(rps "$host_url$path")"); logging+=("$(rps "http://127.0.0.1:$logging_port$path")")
        theirs+=("$(rps "http://127.0.0.1:$nginx_port$path")")
    else
        theirs+=("$(rps "http://127.0.0.1:$nginx_port$path")"); logging+=("$(rps "http://127.0.0.1:$logging_port$path")")
        ours+=("$(rps "$host_url$path")")
    fi
done
# The lowest round beside the median: the goal is for every round.
lowest() { # REFERENCE...: the lowest ratio of a round against it
    local -n reference=$1
    for i in "${!ours[@]}"; do ratio "${ours[$i]}" "${reference[$i]}"; echo; done | sort -g | head -1
}
o=$(printf '%s\n' "${ours[@]}" | median); t=$(printf '%s\n' "${theirs[@]}" | median)
l=$(printf '%s\n' "${logging[@]}" | median)
echo "serving a 100 KB image (wrk -t2 -c32 -d5s, $rounds rounds, public options on): brenvast-host $o req/s," \
     "nginx with its access log $l req/s, ratio $(ratio "$o" "$l") (lowest round $(lowest logging); goal >= 0.9);" \
     "nginx without a log $t req/s, ratio $(ratio "$o" "$t") (lowest round $(lowest theirs))"

# --- the front page does not depend on how many images are stored
mkdir -p "$work/full/i" "$work/empty"
python3 - "$work/full/i" <<'PY'
import base64, os, sys
for n in range(100_000):
    name = base64.urlsafe_b64encode(n.to_bytes(16, "big")).decode().rstrip("=")
    open(os.path.join(sys.argv[1], name + ".png"), "wb").close()
PY
full_port=$(free_port); empty_port=$(free_port)
"$host_bin" --listen "127.0.0.1:$full_port" --data "$work/full" 2>/dev/null &
pids+=("$!")
"$host_bin" --listen "127.0.0.1:$empty_port" --data "$work/empty" 2>/dev/null &
pids+=("$!")
for port in "$full_port" "$empty_port"; do
    for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
done
full=(); empty=()
for round in $(seq "$rounds"); do
    full+=("$(rps "http://127.0.0.1:$full_port/")"); empty+=("$(rps "http://127.0.0.1:$empty_port/")")
done
f=$(printf '%s\n' "${full[@]}" | median); e=$(printf '%s\n' "${empty[@]}" | median)
echo "GET / (wrk -t2 -c32 -d5s, $rounds rounds): 100,000 images stored $f req/s, none stored $e req/s," \
     "ratio $(awk -v a="$f" -v b="$e" 'BEGIN { printf "%.2f", a / b }') (goal: 1 within noise)"

# --- ingest
mkdir -p "$work/in"
config=$work/curl.cfg
uploads() { # COUNT SIZE ENDPOINT: that many fresh images, and a curl config that uploads each once
    rm -f "$work"/in/*
    : > "$config"
    for i in $(seq "$1"); do
        image "$2" "$work/in/$i.png"
        [ "$i" -gt 1 ] && echo next >> "$config"
        printf 'url = "%s%s"\nform = "Filedata=@%s"\noutput = "/dev/null"\nuser = "bench:secret"\n' "$host_url" "$3" \
            "$work/in/$i.png" >> "$config"
    done
}
floor_dir=$work/floor
ingest_ours() { local s=$(date +%s%N); curl -fsS --no-progress-meter --parallel --parallel-max 8 -K "$config"; echo $(( ($(date +%s%N) - s) / 1000000 )); }
ingest_floor() {
    rm -rf "$floor_dir"; mkdir -p "$floor_dir"
    local s=$(date +%s%N)
    ls "$work"/in/*.png | xargs -P8 -n8 sh -c 'for f; do sha256sum "$f" >/dev/null; dd if="$f" of="$0/${f##*/}" conv=fsync status=none; done' "$floor_dir"
    sync -f "$floor_dir"
    echo $(( ($(date +%s%N) - s) / 1000000 ))
}
ours=(); theirs=()
for round in $(seq "$rounds"); do
    uploads 64 1048576 /api/image.jd # fresh bytes every round, so that nothing is stored already
    if [ $((round % 2)) -eq 1 ]; then ours+=("$(ingest_ours)"); theirs+=("$(ingest_floor)")
    else theirs+=("$(ingest_floor)"); ours+=("$(ingest_ours)"); fi
done
o=$(printf '%s\n' "${ours[@]}" | median); t=$(printf '%s\n' "${theirs[@]}" | median)
echo "ingest of 64 x 1 MB at 8 at once ($rounds rounds): brenvast-host $o ms, hash + write + fsync floor $t ms," \
     "ratio $(awk -v a="$o" -v b="$t" 'BEGIN { printf "%.2f", a / b }') (goal <= 1.5)"

# --- a login's cost: 200 uploads one after another, with a login and without, on two hosts
plain_port=$(free_port)
"$host_bin" --listen "127.0.0.1:$plain_port" --data "$work/plain" 2>/dev/null &
pids+=("$!")
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$plain_port/" && break; sleep 0.1; done
sequence() { # URL USER: 200 uploads of fresh 10 KB images in one curl, the ms they took
    rm -f "$work"/in/*; : > "$config"
    for i in $(seq 200); do
        image 10000 "$work/in/$i.png"
        [ "$i" -gt 1 ] && echo next >> "$config"
        printf 'url = "%s/api/image.ali"\nform = "Filedata=@%s"\noutput = "/dev/null"\n' "$1" "$work/in/$i.png" >> "$config"
        [ -n "$2" ] && printf 'user = "%s"\n' "$2" >> "$config"
    done
    local s=$(date +%s%N); curl -fsS -K "$config"; echo $(( ($(date +%s%N) - s) / 1000000 ))
}
with=(); without=()
for round in $(seq "$rounds"); do
    with+=("$(sequence "$host_url" bench:secret)"); without+=("$(sequence "http://127.0.0.1:$plain_port" "")")
done
w=$(printf '%s\n' "${with[@]}" | median); n=$(printf '%s\n' "${without[@]}" | median)
echo "200 uploads of 10 KB one after another ($rounds rounds): with a login $w ms, without $n ms," \
     "$(awk -v a="$w" -v b="$n" 'BEGIN { printf "%.3f", (a - b) / 200 }') ms more each (goal <= 1 ms)"

# --- memory
kill "$host_pid"; wait "$host_pid" 2>/dev/null || true
"$host_bin" --listen "127.0.0.1:$host_port" --data "$work/data" "${public[@]}" 2>/dev/null &
host_pid=$!
pids+=("$host_pid")
for _ in $(seq 50); do curl -fs -o /dev/null "$host_url/" && break; sleep 0.1; done
idle=$(awk '/^VmRSS:/ { print $2 }' "/proc/$host_pid/status")
uploads 16 20971000 /api/image.sogou
curl -fsS --no-progress-meter --parallel --parallel-max 16 -K "$config"
peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$host_pid/status")
echo "memory with 16 uploads of 20 MiB at once: idle $((idle / 1024)) MB, peak $((peak / 1024)) MB," \
     "growth $(((peak - idle) / 1024)) MB (goal <= 32 MB)"
