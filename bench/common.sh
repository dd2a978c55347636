# Helpers of the benchmark scripts, sourced by them.

# The median of the numbers on stdin.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ratio A B: A / B, to two places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# rps URL [wrk options]: requests a second that wrk measures over 5 s with 2 threads and 32 connections.
rps() { wrk -t2 -c32 -d5s "$@" | awk '/^Requests\/sec/ { print $2 }'; }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A free port whose next one is free too: a Ceph gateway's and its monitor's.
free_port_pair() {
    python3 -c '
import socket
for _ in range(50):
    a, b = socket.socket(), socket.socket()
    a.bind(("127.0.0.1", 0))
    try:
        b.bind(("127.0.0.1", a.getsockname()[1] + 1))
        print(a.getsockname()[1])
        break
    except OSError:
        pass
'
}

# image SIZE FILE: a PNG of SIZE bytes whose one image-data chunk is random, so that no two are the same; its chunks
# can be followed to the end, as the host's metadata filter wants.
image() {
    python3 - "$1" "$2" <<'EOF'
import os, struct, sys, zlib
size, path = int(sys.argv[1]), sys.argv[2]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
with open(path, "wb") as out:
    out.write(head + chunk(b"IDAT", os.urandom(size - len(head) - 24)) + chunk(b"IEND", b""))
EOF
}
