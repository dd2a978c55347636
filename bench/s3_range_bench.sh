#!/usr/bin/env bash
# What a one-byte range of a large image costs through brenvast-host on S3, beside a HEAD and a 304 of it: 40
# requests one after another on one kept-alive connection, against a 12 MB image that is too large to hold in memory,
# and the same HEAD and range sent straight to the gateway (signed by curl) as the reference. All of it twice: with the
# gateway as operators run RGW, whose beast frontend has Nagle's algorithm on, so that a small body waits for the ACK
# of the headers before it, and then with tcp_nodelay=1. With a second build folder, its host answers the same
# requests on the same bucket beside this one's.
# Usage: bench/s3_range_bench.sh BUILD_DIR [REFERENCE_BUILD_DIR]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=$(cd "${1:?build folder}" && pwd)
reference=${2:+$(cd "$2" && pwd)}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
for tool in curl radosgw python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/s3range-XXXXXX)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true
      "$source_dir/scripts/ceph-s3" down "$work/ceph"; rm -rf "$work"' EXIT
eval "$(CEPH_S3_TCP_NODELAY=0 "$source_dir/scripts/ceph-s3" up "$work/ceph" "$(free_port_pair)")"
# start_host BUILD: a host of that build on the bucket; its port in $port.
start_host() {
    port=$(free_port)
    "$1/host/brenvast-host" --listen "127.0.0.1:$port" --data "$work/data-$port" --store s3 \
        --s3-endpoint "$S3_ENDPOINT" --s3-bucket "$S3_BUCKET" --s3-keys-file "$S3_KEYS_FILE" 2>/dev/null &
    pids+=("$!")
    for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
}
stop_hosts() {
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
    pids=()
}
image 12000000 "$work/large.png"
# The keys go to curl in a file of mode 600, never on its command line.
(umask 077 && sed -n 's/^AWS_ACCESS_KEY_ID=\(.*\)/\1/p; s/^AWS_SECRET_ACCESS_KEY=\(.*\)/\1/p' "$S3_KEYS_FILE" |
    paste -sd: | sed 's/.*/user = "&"/' > "$work/curl-keys")
signed=(--aws-sigv4 "aws:amz:us-east-1:s3" -K "$work/curl-keys"
    -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")

# rate LABEL CURL-ARGS...: 40 of one request on one connection, as requests a second, from curl's own timings.
rate() {
    local label=$1 args=()
    shift
    for _ in $(seq 40); do args+=(-s -o /dev/null -w '%{time_total}\n' "$@" --next); done
    curl "${args[@]}" -s -o /dev/null "http://127.0.0.1:$port/" | head -n 40 |
        awk -v label="$label" '{ s += $1 } END { printf "%s %.0f/s", label, NR / s }'
}
host_rates() {
    echo "$(rate HEAD -I "$1"), $(rate 304 -H "If-None-Match: $etag" "$1"), $(rate "Range: bytes=0-0" -r 0-0 "$1")"
}
for nodelay in 0 1; do
    if [ "$nodelay" = 1 ]; then
        "$source_dir/scripts/ceph-s3" gateway-stop "$work/ceph"
        CEPH_S3_TCP_NODELAY=1 "$source_dir/scripts/ceph-s3" gateway-start "$work/ceph"
        echo "RGW with tcp_nodelay=1:"
    else
        echo "RGW as operators run it (Nagle's algorithm on):"
    fi
    if [ -n "$reference" ]; then
        start_host "$reference"
        reference_port=$port
    fi
    start_host "$build"
    if [ -z "${link:-}" ]; then
        link=$(curl -fsS -F "Filedata=@$work/large.png" "http://127.0.0.1:$port/api/image.ali" |
            sed -n 's/.*"imgurl":"\([^"]*\)".*/\1/p')
        name=${link##*/}
        etag="\"${name%%.*}\""
        object="$S3_ENDPOINT/$S3_BUCKET/i/$name"
    fi
    echo "  through the host: $(host_rates "http://127.0.0.1:$port/i/$name")"
    if [ -n "$reference" ]; then
        echo "  through the reference host: $(host_rates "http://127.0.0.1:$reference_port/i/$name")"
    fi
    echo "  straight to the gateway: $(rate HEAD -I "${signed[@]}" "$object")," \
         "$(rate "Range: bytes=0-0" -r 0-0 "${signed[@]}" "$object")"
    stop_hosts
done
