#!/usr/bin/env bash
# Image GET latency while wrong passwords pour in, against the same GETs idle, in one run: a password check must not
# hold up serving. The host runs as in public, behind a trusted proxy, with a bcrypt cost-12 password file; the flood
# comes from many client addresses (through X-Forwarded-For) and names a new user each time (an unknown user costs
# a check against the file's strongest hash, as a wrong password does), so that no lockout, per address or per
# account, cuts it short: both password threads stay busy. The flooding curl
# processes run at nice 19: they stand in for clients on other machines, so that what is measured is what the host's
# own work for the flood costs serving, not the CPU of this machine's load generator. The same flood without
# passwords, which the host refuses without a check, is measured too: what is left of the load generator's own cost on
# these cores, beside which the password checks' share shows.
# Usage: bench/login_flood_bench.sh BUILD_DIR [gets] [flooders]
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=${1:?build folder}
gets=${2:-300}
flooders=${3:-8}
host_bin=$build/host/brenvast-host
for tool in curl python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
python3 -W ignore -c 'import crypt; print("bench:" + crypt.crypt("secret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=4096)))' \
    > "$work/users"
image 100000 "$work/100k.png"

port=$(free_port)
"$host_bin" --listen "127.0.0.1:$port" --data "$work/data" --trusted-proxy 127.0.0.1/32 --users "$work/users" \
    --upload-rate 1000000 2>/dev/null &
pids+=("$!")
url=http://127.0.0.1:$port
for _ in $(seq 50); do curl -fs -o /dev/null "$url/" && break; sleep 0.1; done
link=$(curl -fsS -u bench:secret -F "Filedata=@$work/100k.png" "$url/api/image.ali" |
    sed -n 's/.*"imgurl":"\([^"]*\)".*/\1/p')

# Milliseconds of each of N GETs of the image, one after another.
latencies() {
    for _ in $(seq "$gets"); do curl -fsS -o /dev/null -w '%{time_total}\n' "$link"; done |
        awk '{ printf "%.3f\n", $1 * 1000 }'
}
summary() { # median and 99th percentile of the numbers on stdin
    sort -g | awk '{ v[NR] = $1 } END { p = int(NR * 0.99); if (p < 1) p = 1;
        printf "median %.2f ms, p99 %.2f ms", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[p] }'
}

# Starts the flooding clients, with wrong passwords or (given "none") with none; stop_flood ends them.
flooding=()
start_flood() {
    for n in $(seq "$flooders"); do
        (
            i=0
            while :; do
                i=$((i + 1))
                login=(-u "flood$n-$i:wrong")
                [ "$1" = none ] && login=()
                nice -n 19 curl -s -o /dev/null "${login[@]}" -H "X-Forwarded-For: 198.51.$n.$((i % 250 + 1))" \
                    -F "Filedata=@$work/100k.png" "$url/api/image.ali" || true
            done
        ) &
        flooding+=("$!")
        pids+=("$!")
    done
    sleep 1
}
stop_flood() {
    kill "${flooding[@]}" 2>/dev/null || true
    wait "${flooding[@]}" 2>/dev/null || true
    flooding=()
}

idle=$(latencies | summary)
start_flood wrong
flood=$(latencies | summary)
stop_flood
start_flood none
unchecked=$(latencies | summary)
stop_flood
echo "image GET latency ($gets GETs of 100 KB, one at a time): idle $idle; during a wrong-password flood" \
     "($flooders clients at once, bcrypt cost 12) $flood (goal: within 2x of idle); during the same flood without" \
     "passwords, refused with no check: $unchecked"
