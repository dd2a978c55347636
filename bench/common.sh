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

# image SIZE FILE: a PNG signature and random bytes, so that no two are the same.
image() {
    { printf '\x89PNG\r\n\x1a\n\000\000\000\rIHDR\000\000\000\020\000\000\000\020'; head -c "$(($1 - 24))" /dev/urandom; } > "$2"
}
