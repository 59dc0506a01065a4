#!/usr/bin/env bash
# Requests per second of "item" on zolvin-phone-service, measured with wrk
# (2 threads, 32 keep-alive connections, 5 seconds), and the same load on
# nginx serving a static file of the size of one entry as the reference.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/service_common.bash"

printf 'x%.0s' $(seq 1 60) > "$work/phone/Internal/photo-0001.jpg"
start_service
id="$(service_id photo-0001.jpg)"
curl -sf -H @"$work/headers" "http://127.0.0.1:$service_port/fp/item?id=$id" > "$work/phone/Internal/entry.json"
start_nginx

# wrk reads the token from a file inside its script.
cat > "$work/load.lua" <<'LUA'
local f = assert(io.open(os.getenv("ZOLVIN_BENCH_TOKEN_FILE")))
wrk.headers["X-Zolvin-Token"] = f:read("*l")
f:close()
wrk.path = os.getenv("ZOLVIN_BENCH_PATH")
LUA
rate() {  # requests per second for URL base $1 and path $2
  ZOLVIN_BENCH_TOKEN_FILE="$work/token" ZOLVIN_BENCH_PATH="$2" \
    wrk -t2 -c32 -d5s -s "$work/load.lua" "$1" | awk '/Requests\/sec/ { print $2 }'
}
service_rps="$(rate "http://127.0.0.1:$service_port" "/fp/item?id=$id")"
nginx_rps="$(rate "http://127.0.0.1:$nginx_port" "/entry.json")"
awk -v s="$service_rps" -v n="$nginx_rps" 'BEGIN {
  printf "figure: service_item_rate = %.0f requests/s\n", s
  printf "figure: nginx_static_rate = %.0f requests/s\n", n
  printf "figure: service_item_rate_vs_nginx = %.2f ratio\n", s / n
}'
