#!/usr/bin/env bash
# The host tests' random checker run long: writes at offsets, appends,
# truncates, renames (over other files too), removals, syncs and reads on a
# few files in a real mount of the reference service, each read back and
# compared with a model, timed until every change is on the phone (and the
# phone's folder is then compared too). Figure: operations per second
# (median of ROUNDS rounds, default 3; FSX_OPS operations each, default 3000).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${ZOLVIN_BUILD_DIR:-$root/build-bench}"
[ -e /dev/fuse ] || { echo "no /dev/fuse: the mount benchmarks need FUSE" >&2; exit 2; }
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
cmake --build "$build_dir" --target HostTests > "$log" 2>&1 || { cat "$log" >&2; exit 1; }
tests="$build_dir/Packages/ZolvinKit/Tests/HostTests/HostTests"
ops="${FSX_OPS:-3000}"
rates=()
for round in $(seq 1 "${ROUNDS:-3}"); do
  if ! ZOLVIN_FSX_OPS="$ops" ZOLVIN_FSX_RATE=1 "$tests" \
      --gtest_filter='RandomWriteTest.*' > "$log" 2>&1; then
    tail -30 "$log" >&2
    exit 1
  fi
  line="$(grep '^fsx: ' "$log")"
  echo "round $round: ${line#fsx: }"
  rates+=("$(python3 -c "import sys; w = sys.argv[1].split(); print(float(w[1]) / float(w[4]))" "$line")")
done
python3 -c "import statistics,sys; print('figure: mount_fsx_ops_per_s = %.0f ops/s' % statistics.median(map(float, sys.argv[1:])))" "${rates[@]}"
