#!/usr/bin/env bash
# `cp -r` of 1,000 files of 4 KiB into the mount, timed until every one is in
# the service's folder: sshfs (through an sshd of our own) against
# zolvin-finder mount, over loopback, same folder. Figure: sshfs time / ours
# (median of ROUNDS rounds, default 3).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/mount_common.bash"
mkdir -p "$work/small"
for i in $(seq 1 1000); do head -c 4096 /dev/urandom > "$work/small/f$i"; done
start_service
start_sshd
all_there() {
  [ -d "$1" ] && [ "$(find "$1" -type f -size 4096c | wc -l)" -eq 1000 ]
}
# copy DESTINATION_IN_MOUNT FOLDER_IN_PHONE: prints the seconds taken.
copy() {
  local start end
  start="$(now)"
  cp -r "$work/small" "$1"
  wait_until 600 all_there "$2" || { echo "$2 never held every file" >&2; exit 1; }
  end="$(now)"
  diff -r -q "$work/small" "$2" > /dev/null || { echo "$2 holds other bytes" >&2; exit 1; }
  python3 -c "print($end - $start)"
}
ratios=()
for round in $(seq 1 "${ROUNDS:-3}"); do
  mount_sshfs "$work/sshfs-$round"
  ts="$(copy "$work/sshfs-$round/s$round" "$work/phone/Internal/s$round")"
  fusermount3 -u "$work/sshfs-$round"; wait "$sshfs_pid" 2>/dev/null || true
  start_finder "$work/mnt-$round"
  ls "$work/mnt-$round/Internal" > /dev/null
  tf="$(copy "$work/mnt-$round/Internal/f$round" "$work/phone/Internal/f$round")"
  stop_finder "$work/mnt-$round"
  echo "round $round: sshfs ${ts}s, zolvin-finder ${tf}s"
  ratios+=("$(python3 -c "print($ts / $tf)")")
done
python3 -c "import statistics,sys; print('figure: mount_small_files_vs_sshfs = %.2f ratio' % statistics.median(map(float, sys.argv[1:])))" "${ratios[@]}"
