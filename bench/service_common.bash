# Shared by the phone service benchmarks (sourced, not run): a scratch folder,
# the service and nginx as children on free ports, and cleanup on exit.
# The token travels in files only, never on a command line.

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${ZOLVIN_BUILD_DIR:-$root_dir/build-bench}"
service_bin="$build_dir/Tools/zolvin-phone-service/zolvin-phone-service"
[ -x "$service_bin" ] || { echo "build zolvin-phone-service first ($service_bin)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/zolvin-bench-XXXXXX")"
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/phone/Internal" "$work/state" "$work/nginx"

token="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
(umask 077; printf '%s\n' "$token" > "$work/token"; printf 'X-Zolvin-Token: %s\n' "$token" > "$work/headers")

# start_service: starts it on a free port and sets service_port once it has
# printed its first line.
start_service() {
  mkfifo "$work/service.out"
  "$service_bin" --root "$work/phone" --state-dir "$work/state" --token-file "$work/token" \
    > "$work/service.out" 2> "$work/service.err" &
  children+=($!)
  exec 3< "$work/service.out"
  read -r line <&3
  service_port="${line##*:}"
  [ -n "$service_port" ] || { cat "$work/service.err" >&2; exit 1; }
}

# service_id PATH: the id of Internal/PATH, looked up through "list".
service_id() {
  local internal
  internal="$(curl -sf -H @"$work/headers" "http://127.0.0.1:$service_port/fp/list?id=root" |
    python3 -c 'import json,sys; print([e["id"] for e in json.load(sys.stdin)["items"] if e["name"]=="Internal"][0])')"
  curl -sf -H @"$work/headers" "http://127.0.0.1:$service_port/fp/list?id=$internal" |
    python3 -c 'import json,sys; print([e["id"] for e in json.load(sys.stdin)["items"] if e["name"]==sys.argv[1]][0])' "$1"
}

# start_nginx: nginx serving $work/phone/Internal on a free port (nginx_port),
# one worker, sendfile on, as a child of this script. nginx cannot listen on
# port 0, so a free port is picked and, should another program take it
# first, picked again.
start_nginx() {
  local attempt
  for attempt in 1 2 3 4 5; do
    nginx_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
    cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/phone/Internal;
  }
}
CONF
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2> "$work/nginx/stderr" &
    local pid=$!
    children+=("$pid")
    # Ready once nginx itself answers there; about ten seconds at most.
    local _
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      if curl -s -o /dev/null -D - "http://127.0.0.1:$nginx_port/" 2>/dev/null | grep -qi '^server: nginx'; then
        return 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
  done
  echo "nginx did not start:" >&2
  cat "$work/nginx/stderr" "$work/nginx/error.log" >&2 2>/dev/null || true
  exit 1
}

# fetch_speed PORT PATH: bytes per second of one GET, read with a 1 MiB
# buffer and thrown away (curl's 16 KiB reads would cap both servers alike).
# The token header is read from $work/headers.
fetch_speed() {
  python3 - "$1" "$2" "$work/headers" <<'PY'
import socket, sys, time
port, path, headers = int(sys.argv[1]), sys.argv[2], open(sys.argv[3]).read().strip()
s = socket.create_connection(("127.0.0.1", port))
start = time.perf_counter()
s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{headers}\r\nConnection: close\r\n\r\n".encode())
buf = bytearray(1 << 20)
view = memoryview(buf)
head = b""
while b"\r\n\r\n" not in head:
    n = s.recv_into(view)
    if n == 0:
        sys.exit("no answer")
    head += bytes(view[:n])
header, _, rest = head.partition(b"\r\n\r\n")
if not header.startswith(b"HTTP/1.1 200"):
    sys.exit(header.decode(errors="replace"))
length = int([l.split(b":")[1] for l in header.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
got = len(rest)
while got < length:
    n = s.recv_into(view)
    if n == 0:
        sys.exit("cut short")
    got += n
print(length / (time.perf_counter() - start))
PY
}
