#!/usr/bin/env bash
# Open and first byte of a 4 GiB file whose contents nothing has cached (its
# folder already listed): zolvin-finder mount, with rclone mount for
# reference. Figure: ours in milliseconds (median of five rounds, each on a
# fresh mount).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/mount_common.bash"
head -c 64M /dev/urandom > "$work/phone/Internal/huge.bin"
truncate -s 4G "$work/phone/Internal/huge.bin"
start_service
start_webdav
first_byte() {
  python3 - "$1" <<'PY'
import os, sys, time
t = time.perf_counter()
fd = os.open(sys.argv[1], os.O_RDONLY)
b = os.read(fd, 1)
elapsed = time.perf_counter() - t
os.close(fd)
assert len(b) == 1
print("%.3f" % (elapsed * 1000))
PY
}
ours=()
for round in 1 2 3 4 5; do
  start_finder "$work/mnt-$round"
  ls -l "$work/mnt-$round/Internal/huge.bin" > /dev/null
  tf="$(first_byte "$work/mnt-$round/Internal/huge.bin")"
  stop_finder "$work/mnt-$round"
  mount_rclone "$work/rclone-$round"
  ls -l "$work/rclone-$round/huge.bin" > /dev/null
  tr="$(first_byte "$work/rclone-$round/huge.bin")"
  fusermount3 -u "$work/rclone-$round"; wait "$rclone_pid" 2>/dev/null || true
  echo "round $round: zolvin-finder ${tf} ms, rclone ${tr} ms"
  ours+=("$tf")
done
python3 -c "import statistics,sys; print('figure: mount_first_byte_4g_ms = %.1f ms' % statistics.median(map(float, sys.argv[1:])))" "${ours[@]}"
