#!/usr/bin/env bash
# A login by token against a login by password, in one run: the same small upload sent with Authorization: Bearer and
# with Authorization: Basic, alternating, each timed whole by curl. Warm: a password verified before (the host keeps a
# keyed digest of it) against a token looked up within the last two seconds. Cold: a password checked afresh (SIGHUP
# makes the host forget what it verified; bcrypt cost 12, as htpasswd -B -C 12 writes) against a token never used
# before (one store read of its record). The image is the same each time, so the store keeps it once.
# Usage: bench/token_bench.sh BUILD_DIR [requests]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:?build folder}
requests=${2:-200}
host_bin=$build/host/brenvast-host
for tool in curl python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
python3 -W ignore -c 'import crypt; print("bench:" + crypt.crypt("secret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=4096)))' \
    > "$work/users"
image 2000 "$work/small.png"

port=$(free_port)
"$host_bin" --listen "127.0.0.1:$port" --data "$work/data" --users "$work/users" 2>/dev/null &
host=$!
pids+=("$host")
url=http://127.0.0.1:$port
for _ in $(seq 50); do curl -fs -o /dev/null "$url/" && break; sleep 0.1; done
new_token() { "$host_bin" token add bench --data "$work/data" 2>/dev/null; }
token=$(new_token)

# Milliseconds of one upload with this Authorization header.
upload() {
    curl -fsS -o /dev/null -w '%{time_total}\n' -H "Authorization: $1" -F "Filedata=@$work/small.png" \
        "$url/api/image.ali" | awk '{ printf "%.3f\n", $1 * 1000 }'
}
basic="Basic $(printf 'bench:secret' | base64)"
upload "$basic" >/dev/null
: >"$work/warm-basic" >"$work/warm-bearer" >"$work/cold-basic" >"$work/cold-bearer"
for _ in $(seq "$requests"); do
    upload "$basic" >>"$work/warm-basic"
    upload "Bearer $token" >>"$work/warm-bearer"
done
for _ in $(seq $((requests / 10))); do
    kill -HUP "$host"
    sleep 0.05 # the signal is handled on the host's own thread
    upload "$basic" >>"$work/cold-basic"
    fresh=$(new_token)
    upload "Bearer $fresh" >>"$work/cold-bearer"
done
warm_basic=$(median <"$work/warm-basic")
warm_bearer=$(median <"$work/warm-bearer")
cold_basic=$(median <"$work/cold-basic")
cold_bearer=$(median <"$work/cold-bearer")
echo "upload of 2 KB, median ms ($requests warm, $((requests / 10)) cold, local store):"
echo "  warm: password $warm_basic, token $warm_bearer (token/password $(ratio "$warm_bearer" "$warm_basic"))"
echo "  cold: password $cold_basic (bcrypt cost 12), token $cold_bearer (token/password $(ratio "$cold_bearer" "$cold_basic"))"
