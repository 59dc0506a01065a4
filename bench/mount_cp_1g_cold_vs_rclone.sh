#!/usr/bin/env bash
# `cp` of a 1 GiB file out of a fresh mount (nothing cached): rclone mount
# over `rclone serve webdav` against zolvin-finder mount, over loopback, same
# folder. Figure: rclone time / ours (median of three rounds).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/mount_common.bash"
head -c 1G /dev/urandom > "$work/phone/Internal/big.bin"
want="$(head -c 4M "$work/phone/Internal/big.bin" | md5sum)"
start_service
start_webdav
check() {
  [ "$(stat -c %s "$work/out.bin")" -eq 1073741824 ] && [ "$(head -c 4M "$work/out.bin" | md5sum)" = "$want" ] ||
    { echo "$1 copied wrong bytes" >&2; exit 1; }
  rm -f "$work/out.bin"
}
ratios=()
for round in 1 2 3; do
  # Each copy starts with nothing left to write back from the one before
  # (our cache file of the last round is 1 GiB still on its way to disk).
  sync
  mount_rclone "$work/rclone-$round"
  tr="$(timed cp "$work/rclone-$round/big.bin" "$work/out.bin")"
  check rclone
  fusermount3 -u "$work/rclone-$round"; wait "$rclone_pid" 2>/dev/null || true
  sync
  start_finder "$work/mnt-$round"
  tf="$(timed cp "$work/mnt-$round/Internal/big.bin" "$work/out.bin")"
  check zolvin-finder
  stop_finder "$work/mnt-$round"
  # The round's cache goes with its mount, as rclone's goes with its own
  # (default options: nothing kept), so no round starts with the earlier
  # rounds' gigabytes held in the page cache.
  rm -rf "$work/xdg-$finder_round"
  echo "round $round: rclone ${tr}s, zolvin-finder ${tf}s"
  ratios+=("$(python3 -c "print($tr / $tf)")")
done
python3 -c "import statistics,sys; print('figure: mount_cp_1g_cold_vs_rclone = %.2f ratio' % statistics.median(map(float, sys.argv[1:])))" "${ratios[@]}"
