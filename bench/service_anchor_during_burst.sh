#!/usr/bin/env bash
# The latency of /fp/anchor while 50,000 files appear at once (xargs touch)
# in a folder seven levels deep in the served tree, which overflows the
# kernel's queue of change reports and makes the service compare the folder
# with the disk. The peer is the same request against the same service with
# nothing changing, measured in the same run just before.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/service_common.bash"

deep="$work/phone/Internal/1/2/3/4/5/6"
mkdir -p "$deep"
start_service

python3 - "$service_port" "$work/headers" "$deep" <<'PY'
import socket, subprocess, sys, threading, time

port, headers, deep = int(sys.argv[1]), open(sys.argv[2]).read().strip(), sys.argv[3]
request = f"GET /fp/anchor HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{headers}\r\nConnection: close\r\n\r\n".encode()

def latency():
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    if not data.startswith(b"HTTP/1.1 200"):
        raise SystemExit("unexpected answer: " + data[:80].decode(errors="replace"))
    return (time.perf_counter() - start) * 1000

def summary(times):
    times = sorted(times)
    return times[len(times) // 2], times[max(0, int(len(times) * 0.99) - 1)], times[-1]

idle = []
for _ in range(200):
    idle.append(latency())
    time.sleep(0.005)

during, stop = [], threading.Event()
def poll():
    while not stop.is_set():
        during.append(latency())
        time.sleep(0.005)
poller = threading.Thread(target=poll)
poller.start()
names = "\n".join(f"f{i}" for i in range(50000)).encode()
subprocess.run(["xargs", "touch"], input=names, cwd=deep, check=True)
time.sleep(3)  # the service takes the burst in after the last file appears
stop.set()
poller.join()

i50, i99, imax = summary(idle)
b50, b99, bmax = summary(during)
print(f"anchor idle: median {i50:.2f} ms, p99 {i99:.2f} ms, max {imax:.2f} ms ({len(idle)} requests)")
print(f"anchor during the burst: median {b50:.2f} ms, p99 {b99:.2f} ms, max {bmax:.2f} ms ({len(during)} requests)")
print(f"figure: service_anchor_during_burst_max_ms = {bmax:.1f} ms")
print(f"figure: service_anchor_during_burst_max_vs_idle_max = {bmax / imax:.1f} x")
PY
