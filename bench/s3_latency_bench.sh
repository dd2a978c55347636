#!/usr/bin/env bash
# brenvast-host on S3 with the gateway far away: the host reaches it through a relay that holds back everything the
# gateway sends by the delay (this machine's kernel has no netem), so that every request to the store waits that much
# longer for its answer. A request that waits on the store holds one of the host's 48 store threads for the store's
# latency, so a host's rate of such requests is capped near 48 divided by that latency. Prints, for each
# delay: uploads of 100 KB and GETs of an image not kept in memory (--s3-cache-size 0), 48 at once, a second, against
# that cap; and GETs of a much-read image, which memory serves.
# Usage: bench/s3_latency_bench.sh BUILD_DIR [delay-ms...]   (default delays: 0 50 100)
set -euo pipefail
. "$(dirname "$0")/common.sh"
build=$(cd "${1:?build folder}" && pwd)
shift
delays=("$@")
[ ${#delays[@]} -gt 0 ] || delays=(0 50 100)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
for tool in wrk curl radosgw python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/deps installs it)" >&2; exit 1; }
done

host_bin=$build/host/brenvast-host
work=$(mktemp -d /tmp/s3latency-XXXXXX)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true
      "$source_dir/scripts/ceph-s3" down "$work/ceph"; rm -rf "$work"' EXIT
eval "$("$source_dir/scripts/ceph-s3" up "$work/ceph" "$(free_port_pair)")"
gateway=${S3_ENDPOINT#http://}
relay_port=$(free_port)
# The relay: bytes to the gateway go at once; bytes from it are handed on the delay after they came, in order.
cat > "$work/relay.py" <<'PY'
import asyncio, sys, time
port, host, target, delay = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]) / 1000
async def pipe(reader, writer, hold):
    queue = asyncio.Queue()
    async def take():
        while data := await reader.read(65536):
            await queue.put((time.monotonic() + hold, data))
        await queue.put((0, b""))
    async def give():
        while True:
            due, data = await queue.get()
            if not data:
                break
            await asyncio.sleep(max(0, due - time.monotonic()))
            writer.write(data)
            await writer.drain()
        writer.close()
    await asyncio.gather(take(), give(), return_exceptions=True)
async def serve(client_reader, client_writer):
    try:
        gateway_reader, gateway_writer = await asyncio.open_connection(host, target)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, gateway_writer, 0), pipe(gateway_reader, client_writer, delay))
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=512)
    await server.serve_forever()
asyncio.run(main())
PY

threads=48 # requests that may wait on the gateway at once, of the host's 64 server threads
relay_pid=
relay() { # DELAY-MS: the relay started afresh with this delay
    [ -n "$relay_pid" ] && kill "$relay_pid" && wait "$relay_pid" 2>/dev/null || true
    python3 "$work/relay.py" "$relay_port" "${gateway%:*}" "${gateway#*:}" "$1" 2>>"$work/relay.log" &
    relay_pid=$!
    pids+=("$relay_pid")
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$relay_port/" && break; sleep 0.1; done
}
relay 0
start_host() { # PORT [options]
    local port=$1
    shift
    "$host_bin" --listen "127.0.0.1:$port" --data "$work/data-$port" --store s3 \
        --s3-endpoint "http://127.0.0.1:$relay_port" \
        --s3-bucket "$S3_BUCKET" --s3-keys-file "$S3_KEYS_FILE" "$@" 2>/dev/null &
    pids+=("$!")
    for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
}
start_host 18001
start_host 18002 --s3-cache-size 0
image 100000 "$work/hot.png"
link=$(curl -fsS -F "Filedata=@$work/hot.png" "http://127.0.0.1:18001/api/image.ali" |
    sed -n 's/.*"imgurl":"\([^"]*\)".*/\1/p')
name=${link##*/}

rps() { wrk -t2 -c48 -d5s "$1" | awk '/^Requests\/sec/ { print $2 }'; }
uploads_per_second() { # 256 fresh uploads of 100 KB, 48 at once
    rm -rf "$work/in" && mkdir -p "$work/in"
    : > "$work/uploads.cfg"
    for i in $(seq 256); do
        image 100000 "$work/in/$i.png"
        [ "$i" -gt 1 ] && echo next >> "$work/uploads.cfg"
        printf 'url = "http://127.0.0.1:18001/api/image.ali"\nform = "Filedata=@%s"\noutput = "/dev/null"\n' \
            "$work/in/$i.png" >> "$work/uploads.cfg"
    done
    local s=$(date +%s%N)
    curl -sS --parallel --parallel-max 48 -K "$work/uploads.cfg" 2>/dev/null || true
    awk -v n=256 -v ns=$(($(date +%s%N) - s)) 'BEGIN { printf "%.0f", n / (ns / 1e9) }'
}
for delay in "${delays[@]}"; do
    relay "$delay"
    [ "$delay" -gt 0 ] && cap=$((threads * 1000 / delay)) || cap="none"
    echo "gateway ${delay} ms away (cap of $threads waiting requests: $cap a second):" \
         "uploads $(uploads_per_second)/s, GETs from the bucket $(rps "http://127.0.0.1:18002/i/$name")/s," \
         "GETs of a much-read image $(rps "$link")/s"
done
