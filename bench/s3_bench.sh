#!/usr/bin/env bash
# brenvast-host on S3 side by side with S3 itself, alternating, in one run; prints medians and ratios. The store is a
# throw-away Ceph RADOS Gateway (memstore) that scripts/ceph-s3 starts here and stops at the end.
#   ingest:  64 uploads of 1 MB at 8 at once through the host, against the same files PUT straight to the gateway
#            with curl --aws-sigv4 at 8 at once (their SHA-256 computed beforehand, untimed)
#   serving: GET of a stored 100 KB and 1 MiB image with wrk through the host (as it starts, and with
#            --s3-cache-size 0, reading the gateway every time), against GETs straight from the gateway: of a
#            public-read copy without a signature, and of the host's own object with one (signed once by curl and
#            replayed, as a signature stays good for 15 minutes)
#   memory:  the host's peak RSS while 16 uploads of 20 MiB go to the gateway at once
# Usage: bench/s3_bench.sh BUILD_DIR [rounds]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:?build folder}
rounds=${2:-3}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
host_bin=$build/host/brenvast-host
for tool in wrk curl sha256sum radosgw python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/s3bench-XXXXXX)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true
      "$source_dir/scripts/ceph-s3" down "$work/ceph"; rm -rf "$work"' EXIT

# --- the store, and a host on it
gateway_port=$(free_port_pair)
eval "$(CEPH_S3_MEMSTORE_BYTES=$((6 * 1024 * 1024 * 1024)) "$source_dir/scripts/ceph-s3" up "$work/ceph" "$gateway_port")"
# shellcheck disable=SC1090
. "$S3_KEYS_FILE"
# The keys go to curl in config files in this private folder, never on its command line.
signing=$(printf 'aws-sigv4 = "aws:amz:%s:s3"\nuser = "%s:%s"' "$S3_REGION" "$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY")
unset AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY
umask 077
echo "$signing" > "$work/signing.cfg"
signed=(-K "$work/signing.cfg")

host_port=$(free_port)
start_host() {
    "$host_bin" --listen "127.0.0.1:$host_port" --data "$work/data" --store s3 --s3-endpoint "$S3_ENDPOINT" \
        --s3-bucket "$S3_BUCKET" --s3-keys-file "$S3_KEYS_FILE" 2>/dev/null &
    host_pid=$!
    pids+=("$host_pid")
    for _ in $(seq 100); do curl -fs -o /dev/null "$host_url/" && break; sleep 0.1; done
}
host_url=http://127.0.0.1:$host_port
start_host

# --- ingest
mkdir -p "$work/in"
host_config=$work/host.cfg
direct_config=$work/direct.cfg
uploads() { # COUNT SIZE ENDPOINT ROUND: fresh images; curl configs that send each once through the host, or straight
    rm -f "$work"/in/*
    : > "$host_config"
    : > "$direct_config"
    for i in $(seq "$1"); do
        image "$2" "$work/in/$i.png"
        [ "$i" -gt 1 ] && echo next >> "$host_config" && echo next >> "$direct_config"
        printf 'url = "%s%s"\nform = "Filedata=@%s"\noutput = "/dev/null"\n' "$host_url" "$3" "$work/in/$i.png" \
            >> "$host_config"
        printf 'url = "%s/%s/direct/%s-%s.png"\nupload-file = "%s"\noutput = "/dev/null"\n' \
            "$S3_ENDPOINT" "$S3_BUCKET" "$4" "$i" "$work/in/$i.png" >> "$direct_config"
        printf 'header = "x-amz-content-sha256: %s"\nheader = "Content-Type: image/png"\n%s\n' \
            "$(sha256sum < "$work/in/$i.png" | cut -d' ' -f1)" "$signing" >> "$direct_config"
    done
}
timed() { local s=$(date +%s%N); "$@"; echo $(( ($(date +%s%N) - s) / 1000000 )); }
# Failed transfers are counted, not hidden: curl's parallel progress lines go, its error lines stay.
errors=$work/errors
: > "$errors"
through_host() { curl -fsS --parallel --parallel-max 8 -K "$host_config" 2>&1 | grep -a 'curl:' >> "$errors" || true; }
straight() { curl -fsS --parallel --parallel-max 8 -K "$direct_config" 2>&1 | grep -a 'curl:' >> "$errors" || true; }
ours=(); theirs=()
for round in $(seq "$rounds"); do
    uploads 64 1048576 /api/image.jd "$round" # fresh bytes every round, so that nothing is stored already
    if [ $((round % 2)) -eq 1 ]; then ours+=("$(timed through_host)"); theirs+=("$(timed straight)")
    else theirs+=("$(timed straight)"); ours+=("$(timed through_host)"); fi
done
o=$(printf '%s\n' "${ours[@]}" | median); t=$(printf '%s\n' "${theirs[@]}" | median)
echo "ingest of 64 x 1 MB at 8 at once into RGW ($rounds rounds): brenvast-host $o ms, curl --aws-sigv4 straight $t ms," \
     "ratio $(awk -v a="$o" -v b="$t" 'BEGIN { printf "%.2f", a / b }') (goal <= 1.3)"

# --- serving: the host as it starts (much-read images kept in memory), and with --s3-cache-size 0, which reads the
# gateway for every request
uncached_port=$(free_port)
"$host_bin" --listen "127.0.0.1:$uncached_port" --data "$work/uncached" --store s3 --s3-endpoint "$S3_ENDPOINT" \
    --s3-bucket "$S3_BUCKET" --s3-keys-file "$S3_KEYS_FILE" --s3-cache-size 0 2>/dev/null &
pids+=("$!")
uncached_url=http://127.0.0.1:$uncached_port
for _ in $(seq 100); do curl -fs -o /dev/null "$uncached_url/" && break; sleep 0.1; done
serving() { # SIZE LABEL
    image "$1" "$work/serve.png"
    link=$(curl -fsS -F "Filedata=@$work/serve.png" "$host_url/api/image.ali" | sed -n 's/.*"imgurl":"\([^"]*\)".*/\1/p')
    uncached_link=$uncached_url/i/${link##*/}
    public=$S3_ENDPOINT/$S3_BUCKET/public/${link##*/}
    curl -fsS "${signed[@]}" -o /dev/null -T "$work/serve.png" -H "x-amz-acl: public-read" \
        -H "x-amz-content-sha256: $(sha256sum < "$work/serve.png" | cut -d' ' -f1)" "$public"
    cmp <(curl -fsS "$link") <(curl -fsS "$public")
    cmp <(curl -fsS "$uncached_link") <(curl -fsS "$public")
    object=$S3_ENDPOINT/$S3_BUCKET/i/${link##*/}
    curl -fsS -v -o /dev/null "${signed[@]}" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$object" 2>&1 \
        | sed -n 's/^> \(Authorization\|X-Amz-Date\): /\1: /p' | tr -d '\r' > "$work/signature"
    mapfile -t signature < "$work/signature"
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H "${signature[0]}" -H "${signature[1]}" \
        -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$object")" = 200 ] || echo "the replayed signature is refused" >&2
    local ours=() uncached=() unsigned_get=() signed_get=() o u p g
    for round in $(seq "$rounds"); do
        if [ $((round % 2)) -eq 1 ]; then
            ours+=("$(rps "$link")"); uncached+=("$(rps "$uncached_link")"); unsigned_get+=("$(rps "$public")")
            signed_get+=("$(rps -H "${signature[0]}" -H "${signature[1]}" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$object")")
        else
            signed_get+=("$(rps -H "${signature[0]}" -H "${signature[1]}" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$object")")
            unsigned_get+=("$(rps "$public")"); uncached+=("$(rps "$uncached_link")"); ours+=("$(rps "$link")")
        fi
    done
    # The lowest round of each goes beside the median: the goal holds in every round, not on the whole.
    local worst=1000
    for i in "${!ours[@]}"; do
        worst=$(awk -v w="$worst" -v r="$(ratio "${ours[$i]}" "${unsigned_get[$i]}")" 'BEGIN { print (r < w) ? r : w }')
    done
    o=$(printf '%s\n' "${ours[@]}" | median); u=$(printf '%s\n' "${uncached[@]}" | median)
    p=$(printf '%s\n' "${unsigned_get[@]}" | median); g=$(printf '%s\n' "${signed_get[@]}" | median)
    echo "serving a $2 image from RGW (wrk -t2 -c32 -d5s, $rounds rounds, medians): brenvast-host $o req/s," \
         "with --s3-cache-size 0 $u req/s; straight from RGW unsigned (public-read) $p req/s, signed $g req/s." \
         "Ratio to unsigned: $(ratio "$o" "$p") (lowest round $worst; goal >= 0.8 in every round)," \
         "with --s3-cache-size 0 $(ratio "$u" "$p"); with --s3-cache-size 0 to signed $(ratio "$u" "$g")"
}
serving 100000 "100 KB"
serving 1048576 "1 MiB"

# --- memory
kill "$host_pid"; wait "$host_pid" 2>/dev/null || true
start_host
idle=$(awk '/^VmRSS:/ { print $2 }' "/proc/$host_pid/status")
uploads 16 20971000 /api/image.sogou memory
curl -fsS --parallel --parallel-max 16 -K "$host_config" 2>&1 | grep -a 'curl:' >> "$errors" || true
peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$host_pid/status")
echo "memory with 16 uploads of 20 MiB at once into RGW: idle $((idle / 1024)) MB, peak $((peak / 1024)) MB," \
     "growth $(((peak - idle) / 1024)) MB (goal <= 32 MB)"
[ -s "$errors" ] && { echo "failed transfers (the figures above count them as done):"; sort "$errors" | uniq -c; }
exit 0
