# Shared by the mount benchmarks (sourced, not run): the reference service
# over a scratch phone, `zolvin-finder mount` of it, and the peers people use
# for the same job, side by side over loopback on the same folder:
#   sshfs through an sshd of our own (free loopback port, its own host key,
#   key-only login), and rclone mount over `rclone serve webdav`.
# Peers come from Debian (apt-get) when missing. Everything started here is
# unmounted and stopped on exit, mounts first, before the scratch folder goes.
source "$(dirname "${BASH_SOURCE[0]}")/service_common.bash"
finder_bin="$build_dir/Tools/zolvin-finder/zolvin-finder"
[ -x "$finder_bin" ] || { echo "build zolvin-finder first ($finder_bin)" >&2; exit 2; }
[ -e /dev/fuse ] || { echo "no /dev/fuse: the mount benchmarks need FUSE" >&2; exit 2; }

mounts=()
mount_cleanup() {
  local m
  for m in "${mounts[@]}"; do
    mountpoint -q "$m" 2>/dev/null && { fusermount3 -u "$m" 2>/dev/null || fusermount3 -uz "$m" 2>/dev/null || true; }
  done
  cleanup
}
trap mount_cleanup EXIT

now() { date +%s.%N; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# wait_until SECONDS COMMAND...: polls the condition every 20 ms. The clock
# is bash's own ($EPOCHREALTIME): the wait must not take the CPU that what it
# waits for needs (a python3 per round cost half a core).
wait_until() {
  local limit="$1"; shift
  local deadline=$(( ${EPOCHREALTIME/./} + limit * 1000000 ))
  until "$@"; do
    (( ${EPOCHREALTIME/./} < deadline )) || return 1
    sleep 0.02
  done
}
port_open() { python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1)" "$1" 2>/dev/null; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

need_peers() {
  local missing=()
  command -v sshfs >/dev/null || missing+=(sshfs)
  [ -x /usr/sbin/sshd ] || missing+=(openssh-server)
  command -v rclone >/dev/null || missing+=(rclone)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing the peers: ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
  fi
}

# start_finder MOUNTPOINT: zolvin-finder mount in the foreground as a child
# (finder_pid), with a fresh state and cache folder; returns once mounted.
finder_round=0
start_finder() {
  local mnt="$1"
  finder_round=$((finder_round + 1))
  local xdg="$work/xdg-$finder_round"
  mkdir -p "$mnt" "$xdg/cache" "$xdg/state"
  if [ ! -f "$work/domain.json" ]; then
    python3 - "$work/domain.json" "$service_port" "$work/token" <<'PY'
import json, os, sys
path, port, token_file = sys.argv[1:]
token = open(token_file).read().strip()
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, json.dumps({"identifier": "bench", "displayName": "Bench",
                         "userInfo": {"port": int(port), "token": token}}).encode())
os.close(fd)
PY
  fi
  # shellcheck disable=SC2086 # FINDER_MOUNT_ARGS holds several words
  mount_in_background "$mnt" "$work/finder-$finder_round.err" \
    env XDG_CACHE_HOME="$xdg/cache" XDG_STATE_HOME="$xdg/state" \
    "$finder_bin" --domain "$work/domain.json" mount "$mnt" --foreground ${FINDER_MOUNT_ARGS:-}
  finder_pid=$last_pid
}
stop_finder() {
  fusermount3 -u "$1" 2>/dev/null || true
  wait "$finder_pid" 2>/dev/null || true
}

# mount_in_background MOUNTPOINT LOG COMMAND...: runs the command that mounts
# MOUNTPOINT in the background (its pid in last_pid, its stderr in LOG) and
# waits until the mount is there.
mount_in_background() {
  local mnt="$1" log="$2"
  shift 2
  "$@" 2> "$log" &
  last_pid=$!
  children+=("$last_pid")
  mounts+=("$mnt")
  wait_until 20 mountpoint -q "$mnt" || { cat "$log" >&2; exit 1; }
}

# start_sshd: an sshd of our own on a free loopback port (sshd_port) with a
# host key and a client key made here; only that key may log in.
start_sshd() {
  need_peers
  local d="$work/ssh"
  mkdir -p "$d" /run/sshd
  chmod 700 "$d"
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$d/client_key"
  cp "$d/client_key.pub" "$d/authorized_keys"
  sshd_port="$(free_port)"
  cat > "$d/sshd_config" <<CONF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $d/host_key
PidFile $d/sshd.pid
AuthorizedKeysFile $d/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
CONF
  /usr/sbin/sshd -D -e -f "$d/sshd_config" 2> "$d/sshd.err" &
  children+=($!)
  wait_until 10 port_open "$sshd_port" || { cat "$d/sshd.err" >&2; exit 1; }
}
# mount_sshfs MOUNTPOINT: sshfs of the phone's Internal folder (sshfs_pid).
mount_sshfs() {
  local mnt="$1" d="$work/ssh"
  mkdir -p "$mnt"
  mount_in_background "$mnt" "$d/sshfs.err" \
    sshfs -f -p "$sshd_port" -o IdentityFile="$d/client_key" -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR \
    "$(id -un)@127.0.0.1:$work/phone/Internal" "$mnt"
  sshfs_pid=$last_pid
}

# start_webdav: rclone serve webdav of the phone's Internal folder on a free
# loopback port (webdav_port).
start_webdav() {
  need_peers
  webdav_port="$(free_port)"
  rclone serve webdav "$work/phone/Internal" --addr "127.0.0.1:$webdav_port" \
    --config /dev/null 2> "$work/webdav.err" &
  children+=($!)
  wait_until 10 port_open "$webdav_port" || { cat "$work/webdav.err" >&2; exit 1; }
}
# mount_rclone MOUNTPOINT: rclone mount of that WebDAV server, default
# options (rclone_pid).
mount_rclone() {
  local mnt="$1"
  mkdir -p "$mnt" "$work/rclone-cache"
  mount_in_background "$mnt" "$work/rclone.err" \
    env RCLONE_CONFIG_PHONE_TYPE=webdav RCLONE_CONFIG_PHONE_URL="http://127.0.0.1:$webdav_port" \
    RCLONE_CONFIG_PHONE_VENDOR=other \
    rclone mount phone: "$mnt" --config /dev/null --cache-dir "$work/rclone-cache"
  rclone_pid=$last_pid
}

# timed COMMAND...: seconds it took, on stdout; the command's output is dropped.
timed() {
  local t0 t1
  t0="$(now)"
  "$@" > /dev/null
  t1="$(now)"
  python3 -c "print('%.4f' % ($t1 - $t0))"
}

# make_tree: 100 folders of 1,000 files each under Internal/tree.
make_tree() {
  python3 - "$work/phone/Internal/tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    folder = os.path.join(root, "album %03d" % d)
    os.makedirs(folder)
    for i in range(1000):
        with open(os.path.join(folder, "IMG_%04d.jpg" % i), "wb") as f:
            f.write(b"x" * (i % 7))
PY
}
