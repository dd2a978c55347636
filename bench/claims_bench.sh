#!/usr/bin/env bash
# What a claim (the delete link of an upload) costs an upload, side by side in one run, on each store: uploads of
# fresh 100 KB images one after another through a host as it runs, against a host started with --test-no-claims (no
# claim, no delete link), alternating rounds; medians and their ratio.
#   local: both hosts on data folders of this run's temporary folder
#   RGW:   both hosts on a throw-away Ceph RADOS Gateway (memstore) that scripts/ceph-s3 starts here, each under a
#          prefix of its own
# Usage: bench/claims_bench.sh BUILD_DIR [rounds] [uploads per round]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:?build folder}
rounds=${2:-7}
count=${3:-100}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
host_bin=$build/host/brenvast-host
for tool in curl radosgw python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/claimsbench-XXXXXX)
pids=()
ceph_up=0
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true
      [ "$ceph_up" = 1 ] && "$source_dir/scripts/ceph-s3" down "$work/ceph"; rm -rf "$work"' EXIT

start_host() { # NAME [OPTION...]: a host in the background; its URL in $url
    local name=$1 port
    shift
    port=$(free_port)
    "$host_bin" --listen "127.0.0.1:$port" --data "$work/$name" "$@" 2>/dev/null &
    pids+=("$!")
    url=http://127.0.0.1:$port
    for _ in $(seq 100); do curl -fs -o /dev/null "$url/" && break; sleep 0.1; done
}

# uploads URL CONFIG: a curl config that sends $count fresh images, one after another on one connection.
uploads() {
    : > "$2"
    for i in $(seq "$count"); do
        image 100000 "$work/in/$i.png"
        [ "$i" -gt 1 ] && echo next >> "$2"
        printf 'url = "%s/api/image.ali"\nform = "Filedata=@%s"\noutput = "/dev/null"\n' "$1" "$work/in/$i.png" >> "$2"
    done
}
timed() { local s=$(date +%s%N); "$@"; echo $(( ($(date +%s%N) - s) / 1000000 )); }
send() { curl -fsS -K "$1"; }

compare() { # LABEL CLAIMED_URL PLAIN_URL
    mkdir -p "$work/in"
    local claimed=() plain=() c p
    # One upload of each first, untimed: connections and the store's first writes are made.
    uploads "$2" "$work/claimed.cfg"; send "$work/claimed.cfg"
    for round in $(seq "$rounds"); do
        uploads "$2" "$work/claimed.cfg"
        uploads "$3" "$work/plain.cfg"
        if [ $((round % 2)) -eq 1 ]; then
            claimed+=("$(timed send "$work/claimed.cfg")"); plain+=("$(timed send "$work/plain.cfg")")
        else
            plain+=("$(timed send "$work/plain.cfg")"); claimed+=("$(timed send "$work/claimed.cfg")")
        fi
    done
    c=$(printf '%s\n' "${claimed[@]}" | median)
    p=$(printf '%s\n' "${plain[@]}" | median)
    echo "$1: $count uploads of 100 KB one after another ($rounds rounds): with claims $c ms" \
         "($(awk -v t="$c" -v n="$count" 'BEGIN { printf "%.2f", t / n }') ms each), without $p ms" \
         "($(awk -v t="$p" -v n="$count" 'BEGIN { printf "%.2f", t / n }') ms each), ratio $(ratio "$c" "$p") (goal < 1.10)"
}

# --- local
start_host local-claimed; claimed_url=$url
start_host local-plain --test-no-claims; plain_url=$url
compare "local" "$claimed_url" "$plain_url"

# --- RGW
gateway_port=$(free_port_pair)
eval "$(CEPH_S3_MEMSTORE_BYTES=$((4 * 1024 * 1024 * 1024)) "$source_dir/scripts/ceph-s3" up "$work/ceph" "$gateway_port")"
ceph_up=1
s3=(--store s3 --s3-endpoint "$S3_ENDPOINT" --s3-bucket "$S3_BUCKET" --s3-keys-file "$S3_KEYS_FILE")
start_host s3-claimed "${s3[@]}" --s3-prefix claimed/; claimed_url=$url
start_host s3-plain "${s3[@]}" --s3-prefix plain/ --test-no-claims; plain_url=$url
compare "RGW" "$claimed_url" "$plain_url"
