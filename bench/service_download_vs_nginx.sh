#!/usr/bin/env bash
# Download throughput of zolvin-phone-service for a 1 GiB file, against nginx
# serving the same file from the same disk on the same machine. Both are read
# with curl over loopback, one warm-up and three timed runs each, taking the
# median; the file is in the page cache for both.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/service_common.bash"

head -c 1G /dev/urandom > "$work/phone/Internal/big.bin"
start_service
start_nginx
id="$(service_id big.bin)"
service_url="http://127.0.0.1:$service_port/fp/content?id=$id"
nginx_url="http://127.0.0.1:$nginx_port/big.bin"

speed() {  # bytes per second of one download
  curl -sf -o /dev/null -H @"$work/headers" -w '%{speed_download}' "$1"
}
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

speed "$service_url" > /dev/null
speed "$nginx_url" > /dev/null
s=(); n=()
for _ in 1 2 3; do
  s+=("$(speed "$service_url")")
  n+=("$(speed "$nginx_url")")
done
service_bps="$(median "${s[@]}")"
nginx_bps="$(median "${n[@]}")"
awk -v s="$service_bps" -v n="$nginx_bps" 'BEGIN {
  printf "figure: service_download = %.0f MB/s\n", s / 1e6
  printf "figure: nginx_download = %.0f MB/s\n", n / 1e6
  printf "figure: service_download_vs_nginx = %.2f ratio\n", s / n
}'
