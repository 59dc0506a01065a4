#!/usr/bin/env bash
# Download throughput of zolvin-phone-service for a 1 GiB file, against nginx
# serving the same file from the same disk on the same machine. Both are read
# over loopback by the same lean reader, one warm-up and five timed runs each
# alternating, taking the median; the file is in the page cache for both.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/service_common.bash"

head -c 1G /dev/urandom > "$work/phone/Internal/big.bin"
start_service
start_nginx
id="$(service_id big.bin)"
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }

fetch_speed "$service_port" "/fp/content?id=$id" > /dev/null
fetch_speed "$nginx_port" "/big.bin" > /dev/null
s=(); n=()
for _ in 1 2 3 4 5; do
  s+=("$(fetch_speed "$service_port" "/fp/content?id=$id")")
  n+=("$(fetch_speed "$nginx_port" "/big.bin")")
done
service_bps="$(median "${s[@]}")"
nginx_bps="$(median "${n[@]}")"
# The spread of the runs, to judge a ratio on a busy machine.
printf '%s\n' "${s[@]}" | sort -g | awk 'NR==1{lo=$1} {hi=$1} END {printf "service runs: %.0f to %.0f MB/s\n", lo/1e6, hi/1e6}'
printf '%s\n' "${n[@]}" | sort -g | awk 'NR==1{lo=$1} {hi=$1} END {printf "nginx runs: %.0f to %.0f MB/s\n", lo/1e6, hi/1e6}'
awk -v s="$service_bps" -v n="$nginx_bps" 'BEGIN {
  printf "figure: service_download = %.0f MB/s\n", s / 1e6
  printf "figure: nginx_download = %.0f MB/s\n", n / 1e6
  printf "figure: service_download_vs_nginx = %.2f ratio\n", s / n
}'
