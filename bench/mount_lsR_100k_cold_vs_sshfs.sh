#!/usr/bin/env bash
# `ls -lR` of 100,000 files in 100 folders on a fresh mount: sshfs (through an
# sshd of our own) against zolvin-finder mount, over loopback, same folder.
# Figure: sshfs time / ours (median of three rounds, each on fresh mounts).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/mount_common.bash"
make_tree
start_service
start_sshd
ratios=()
for round in 1 2 3; do
  mount_sshfs "$work/sshfs-$round"
  ts="$(timed ls -lR "$work/sshfs-$round/tree")"
  fusermount3 -u "$work/sshfs-$round"; wait "$sshfs_pid" 2>/dev/null || true
  start_finder "$work/mnt-$round"
  tf="$(timed ls -lR "$work/mnt-$round/Internal/tree")"
  files="$(find "$work/mnt-$round/Internal/tree" -type f | wc -l)"
  [ "$files" -eq 100000 ] || { echo "the mount shows $files files, not 100000" >&2; exit 1; }
  stop_finder "$work/mnt-$round"
  echo "round $round: sshfs ${ts}s, zolvin-finder ${tf}s"
  ratios+=("$(python3 -c "print($ts / $tf)")")
done
python3 -c "import statistics,sys; print('figure: mount_lsR_100k_cold_vs_sshfs = %.2f ratio' % statistics.median(map(float, sys.argv[1:])))" "${ratios[@]}"
