#!/usr/bin/env bash
# `cp` of a 1 GiB file into the mount, timed until the file is whole in the
# service's folder: sshfs (through an sshd of our own) against
# zolvin-finder mount, over loopback, same folder. Figure: sshfs time / ours
# (median of ROUNDS rounds, default 3).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/mount_common.bash"
head -c 1G /dev/urandom > "$work/big.src"
start_service
start_sshd
arrived() { [ -f "$1" ] && [ "$(stat -c %s "$1")" -eq 1073741824 ]; }
# upload DESTINATION_IN_MOUNT FILE_IN_PHONE_FOLDER: prints the seconds taken.
upload() {
  local start end
  start="$(now)"
  cp "$work/big.src" "$1"
  wait_until 900 arrived "$2" || { echo "$2 never arrived whole" >&2; exit 1; }
  end="$(now)"
  cmp -s "$work/big.src" "$2" || { echo "$2 holds other bytes" >&2; exit 1; }
  python3 -c "print($end - $start)"
}
ratios=()
for round in $(seq 1 "${ROUNDS:-3}"); do
  # Each copy starts with nothing left to write back from the one before.
  sync
  mount_sshfs "$work/sshfs-$round"
  ts="$(upload "$work/sshfs-$round/s$round.bin" "$work/phone/Internal/s$round.bin")"
  fusermount3 -u "$work/sshfs-$round"; wait "$sshfs_pid" 2>/dev/null || true
  sync
  start_finder "$work/mnt-$round"
  ls "$work/mnt-$round/Internal" > /dev/null
  tf="$(upload "$work/mnt-$round/Internal/f$round.bin" "$work/phone/Internal/f$round.bin")"
  stop_finder "$work/mnt-$round"
  echo "round $round: sshfs ${ts}s, zolvin-finder ${tf}s"
  ratios+=("$(python3 -c "print($ts / $tf)")")
done
python3 -c "import statistics,sys; print('figure: mount_upload_1g_vs_sshfs = %.2f ratio' % statistics.median(map(float, sys.argv[1:])))" "${ratios[@]}"
