#!/usr/bin/env bash
# zolvin-finder end to end against the reference service on this machine:
# fetch of a 1 GiB file against `curl -o` of the same URL with the same token
# header, and enumerate of a folder of 100,000 entries (time, peak memory).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/service_common.bash"
finder_bin="$build_dir/Tools/zolvin-finder/zolvin-finder"
[ -x "$finder_bin" ] || { echo "build zolvin-finder first ($finder_bin)" >&2; exit 2; }

truncate -s 1G "$work/phone/Internal/big.bin"
mkdir -p "$work/phone/Internal/many" "$work/cache"
python3 - "$work/phone/Internal/many" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(100000):
    open(os.path.join(d, "photo %06d.jpg" % i), "w").close()
PY
start_service
big="$(service_id big.bin)"
many="$(service_id many)"
python3 - "$work/domain.json" "$service_port" "$work/token" "$work/cache" <<'PY'
import json, os, sys
path, port, token_file, cache = sys.argv[1:]
token = open(token_file).read().strip()
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, json.dumps({"identifier": "bench", "displayName": "Bench", "userInfo": {"port": int(port), "token": token},
                         "temporaryDirectory": cache}).encode())
os.close(fd)
PY

now() { date +%s.%N; }
best_finder=1e9
best_curl=1e9
for round in 1 2 3; do
  t0="$(now)"
  url="$("$finder_bin" --domain "$work/domain.json" --quiet fetch "$big" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')"
  t1="$(now)"
  [ "$(stat -c %s "$url")" -eq 1073741824 ] || { echo "fetch delivered a wrong size" >&2; exit 1; }
  rm -f "$url"
  t2="$(now)"
  curl -sf -H @"$work/headers" -o "$work/cache/curl.bin" "http://127.0.0.1:$service_port/fp/content?id=$big"
  t3="$(now)"
  rm -f "$work/cache/curl.bin"
  best_finder="$(python3 -c "print(min($best_finder, $t1 - $t0))")"
  best_curl="$(python3 -c "print(min($best_curl, $t3 - $t2))")"
done
echo "fetch 1 GiB: zolvin-finder ${best_finder}s, curl ${best_curl}s (best of 3)"
python3 -c "print('figure: fetch_1g_vs_curl = %.2f ratio' % ($best_curl / $best_finder))"

read -r seconds kib < <(/usr/bin/time -f "%e %M" "$finder_bin" --domain "$work/domain.json" --quiet \
  enumerate "$many" 2>&1 >/dev/null | tail -1)
echo "figure: enumerate_100k_seconds = $seconds s"
python3 -c "print('figure: enumerate_100k_peak_mib = %.1f MiB' % ($kib / 1024))"
