#!/usr/bin/env bash
# Jobs of many small files and of one large file through qmx's engine (sessions 1 and 4),
# against OpenSSH sftp -b (one session) and rclone copy --transfers 4 on the same sshd, in one
# run; prints each time and the ratios (below 1: qmx is faster). Also the peak memory of a job
# over a folder of 20,000 files.
#   bench/engine_bench.sh [build/qmx] [size of the large file in MiB, default 1024]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
qmx="$(realpath "${1:-$here/build/qmx}")"
big_mib="${2:-1024}"
work="$(mktemp -d /var/tmp/qmx-bench-XXXXXX)"
trap 'kill $sshd_pid 2>/dev/null || true; rm -rf "$work"' EXIT

"$here/scripts/test-sshd" > "$work/sshd.txt" 2>&1 &
sshd_pid=$!
for _ in $(seq 100); do grep -q '^private key:' "$work/sshd.txt" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^SFTP server on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/sshd.txt")
key=$(sed -n 's/^private key: *\([^ ]*\).*/\1/p' "$work/sshd.txt")
root=$(sed -n 's/^sftp root: *\([^ ]*\).*/\1/p' "$work/sshd.txt")
user=qmxtest
[[ -n $port && -n $key ]] || { cat "$work/sshd.txt"; exit 1; }

app="$work/app"
mkdir -p "$app"
cp "$qmx" "$app/qmx"
q() { "$app/qmx" "$@"; }
q config -key "$key" >/dev/null
for set in small large many; do
  for n in 1 4; do
    q mailbox -name "$set$n" -address 127.0.0.1 -port "$port" -user "$user" -keyauth -sessions $n >/dev/null
    q sendfolder -mailbox "$set$n" -local "$work/$set" -remote /in -backup= -disablelisting >/dev/null
  done
done
ssh_opts=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i "$key" -P "$port")
rclone_remote=":sftp,host=127.0.0.1,port=$port,user=$user,key_file=$key:"

now() { date +%s.%N; }
clean_remote() { find "$root/in" -mindepth 1 -delete; }
declare -A took

# Small files: 2,000 of 8 KiB.
mkdir -p "$work/small" "$work/many"
for i in $(seq 2000); do head -c 8192 /dev/urandom > "$work/small/f$i"; done
# One large file.
mkdir -p "$work/large"
head -c $((big_mib * 1024 * 1024)) /dev/urandom > "$work/large/large.bin"

elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
run_qmx() {  # mailbox
  local t0; t0=$(now)
  q start -mailbox "$1" > "$work/run.log" || { tail -5 "$work/run.log"; exit 1; }
  elapsed "$t0"
}
run_sftp() {
  local src=$1 t0
  echo "put $src/* /in/" > "$work/batch"
  t0=$(now)
  sftp "${ssh_opts[@]}" -b "$work/batch" "$user@127.0.0.1" >/dev/null
  elapsed "$t0"
}
run_rclone() {
  local src=$1 t0
  t0=$(now)
  rclone copy "$src" "${rclone_remote}in" --transfers 4 --sftp-set-modtime=false >/dev/null 2>&1
  elapsed "$t0"
}

for set in small large; do
  clean_remote; took[$set.qmx1]=$(run_qmx "${set}1")
  clean_remote; took[$set.qmx4]=$(run_qmx "${set}4")
  clean_remote; took[$set.sftp]=$(run_sftp "$work/$set")
  if command -v rclone >/dev/null; then clean_remote; took[$set.rclone]=$(run_rclone "$work/$set"); fi
done

printf '%-28s %10s\n' "case" "seconds"
for k in small.qmx1 small.qmx4 small.sftp small.rclone large.qmx1 large.qmx4 large.sftp large.rclone; do
  [[ -n ${took[$k]:-} ]] && printf '%-28s %10.2f\n' "$k" "${took[$k]}"
done
ratio() {
  [[ -n ${took[$2]:-} ]] || return 0
  printf '%-40s %6.2f\n' "$1" "$(awk -v a="${took[$3]}" -v b="${took[$2]}" 'BEGIN { print a / b }')"
}
echo "ratios (qmx time / peer time; below 1 means qmx is faster):"
ratio "2000 x 8 KiB, sessions 1 vs sftp -b" small.sftp small.qmx1
ratio "2000 x 8 KiB, sessions 4 vs rclone -t4" small.rclone small.qmx4
ratio "${big_mib} MiB, sessions 1 vs sftp -b" large.sftp large.qmx1
ratio "${big_mib} MiB, sessions 4 vs rclone -t4" large.rclone large.qmx4

# Peak memory of a job that sends 20,000 small files.
mkdir -p "$work/many"
for i in $(seq 20000); do echo "$i" > "$work/many/f$i"; done
clean_remote
/usr/bin/time -f '%M' -o "$work/rss" "$app/qmx" start -mailbox many4 > /dev/null
echo "peak memory of a job sending 20,000 files: $(cat "$work/rss") KiB"
