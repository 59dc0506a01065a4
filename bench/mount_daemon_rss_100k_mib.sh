#!/usr/bin/env bash
# Resident memory of the zolvin-finder mount daemon after `ls -lR` of 100,000
# files in 100 folders; sshfs's after the same listing, for reference.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/mount_common.bash"
make_tree
start_service
start_sshd
mount_sshfs "$work/sshfs"
ls -lR "$work/sshfs/tree" > /dev/null
sshfs_kib="$(rss_kib "$sshfs_pid")"
fusermount3 -u "$work/sshfs"; wait "$sshfs_pid" 2>/dev/null || true
start_finder "$work/mnt"
ls -lR "$work/mnt/Internal/tree" > /dev/null
finder_kib="$(rss_kib "$finder_pid")"
stop_finder "$work/mnt"
echo "resident after listing: sshfs $((sshfs_kib / 1024)) MiB, zolvin-finder $((finder_kib / 1024)) MiB"
python3 -c "print('figure: mount_daemon_rss_100k_mib = %.1f MiB' % ($finder_kib / 1024))"
