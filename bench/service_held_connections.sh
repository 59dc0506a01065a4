#!/usr/bin/env bash
# A normal request's latency while 10,000 bad connections are held against
# zolvin-phone-service: a third send nothing, a third trickle a header that
# never ends at one byte a second, a third trickle a chunked upload that
# never ends at one byte a second; any the service closes are opened again
# at once. The peer is the same request against the same service with
# nothing held, measured in the same run just before.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/service_common.bash"

start_service
internal="$(curl -sf -H @"$work/headers" "http://127.0.0.1:$service_port/fp/list?id=root" |
  python3 -c 'import json,sys; print([e["id"] for e in json.load(sys.stdin)["items"] if e["name"]=="Internal"][0])')"

python3 - "$service_port" "$work/headers" "$internal" 10000 <<'PY'
import multiprocessing, os, resource, socket, statistics, sys, time

port, headers, internal, count = int(sys.argv[1]), open(sys.argv[2]).read().strip(), sys.argv[3], int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
host = f"Host: 127.0.0.1:{port}\r\n"

def request_latency():
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /fp/anchor HTTP/1.1\r\n{host}{headers}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    if not data.startswith(b"HTTP/1.1 200"):
        raise SystemExit("unexpected answer: " + data[:80].decode(errors="replace"))
    return (time.perf_counter() - start) * 1000

def measure(n=200):
    times = []
    for _ in range(n):
        times.append(request_latency())
        time.sleep(0.01)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]

def opening(kind, i):
    if kind == 1:
        return b"GET /fp/anchor HTTP/1.1\r\n" + host.encode() + b"X-Padding: "
    if kind == 2:
        return (f"PUT /fp/content?parent={internal}&name=held-{i} HTTP/1.1\r\n{host}{headers}\r\n"
                "Transfer-Encoding: chunked\r\n\r\n").encode()
    return b""

TRICKLE = {1: b"a", 2: b"1\r\na\r\n"}

def hold(ready, stop):
    conns = []  # [socket, kind, index, position]
    def open_one(i):
        kind = i % 3
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        return [s, kind, i, 0, opening(kind, i)]
    for i in range(count):
        conns.append(open_one(i))
    # Let the connects finish, then send the openings.
    time.sleep(1.0)
    for c in conns:
        try:
            c[0].send(c[4])
        except OSError:
            pass
    ready.set()
    reopened = 0
    while not stop.is_set():
        started = time.monotonic()
        for n, c in enumerate(conns):
            s, kind = c[0], c[1]
            try:
                if kind in TRICKLE:
                    piece = TRICKLE[kind]
                    s.send(piece[c[3] % len(piece):c[3] % len(piece) + 1])
                    c[3] += 1
                else:
                    if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                        raise OSError("closed")
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                conns[n] = open_one(c[2])
                try:
                    conns[n][0].send(conns[n][4])
                except OSError:
                    pass
                reopened += 1
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    print(f"held: {count} connections, {reopened} reopened after the service closed them", file=sys.stderr)

idle_median, idle_p99 = measure()
ctx = multiprocessing.get_context("fork")
ready, stop = ctx.Event(), ctx.Event()
holder = ctx.Process(target=hold, args=(ready, stop))
holder.start()
ready.wait(120)
time.sleep(1.0)
held_median, held_p99 = measure()
stop.set()
holder.join()
print(f"figure: service_held_connections = {held_median:.2f} ms")
print(f"figure: service_held_connections_p99 = {held_p99:.2f} ms")
print(f"figure: service_request_nothing_held = {idle_median:.2f} ms")
print(f"figure: service_held_vs_nothing_held = {held_median / idle_median:.2f} ratio")
PY
