#!/usr/bin/env bash
# `ls -lR` of 100,000 files in 100 folders, second and later runs: the local
# folder itself against zolvin-finder mount of it (already listed once).
# Figure: local time / ours (median of three rounds).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/mount_common.bash"
make_tree
start_service
start_finder "$work/mnt"
ls -lR "$work/mnt/Internal/tree" > /dev/null
ratios=()
for round in 1 2 3; do
  tl="$(timed ls -lR "$work/phone/Internal/tree")"
  tf="$(timed ls -lR "$work/mnt/Internal/tree")"
  echo "round $round: local ${tl}s, zolvin-finder ${tf}s"
  ratios+=("$(python3 -c "print($tl / $tf)")")
done
stop_finder "$work/mnt"
python3 -c "import statistics,sys; print('figure: mount_lsR_100k_warm_vs_local = %.2f ratio' % statistics.median(map(float, sys.argv[1:])))" "${ratios[@]}"
