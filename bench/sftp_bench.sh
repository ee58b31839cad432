#!/usr/bin/env bash
# Our SFTP client against OpenSSH's sftp on the same throw-away sshd (scripts/test-sshd), with
# the same cipher: one large file up and down, then many small files up and down. Prints each
# tool's times and the ratios (ours / OpenSSH throughput; above 1 means we are faster).
#
#   bench/sftp_bench.sh [big MiB (1024)] [small files (2000)] [small file KiB (8)] [rounds (3)]
#
# Needs root (sshd logs the test account in) and scripts/setup's test account. Builds
# build/sftp_bench first. OpenSSH's times exclude its connection set-up, measured on its own.
set -euo pipefail
cd "$(dirname "$0")/.."

big_mib=${1:-1024}
files=${2:-2000}
file_kib=${3:-8}
repeat=${4:-3}
build=${BUILD:-build}

cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target sftp_bench >/dev/null

work=$(mktemp -d /tmp/qmx-sftp-bench-XXXXXX)
server_log="$work/test-sshd.out"
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  if [[ -n $reporting_was ]]; then echo "$reporting_was" >"$reporting" || true; fi
}
trap cleanup EXIT

# A virtual machine whose guest reports freed memory to its host pays a host fault for every
# page it touches again, and a download writes hundreds of megabytes of fresh page cache:
# which tool meets those pages is chance, and it can halve a step's speed. The reporting is
# held off while the benchmark runs (it needs root, as sshd does) and restored afterwards.
reporting=/sys/module/page_reporting/parameters/page_reporting_order
reporting_was=
if [[ -w $reporting ]]; then
  reporting_was=$(cat "$reporting")
  echo 11 >"$reporting" 2>/dev/null && echo "free page reporting held off (order $reporting_was -> 11)" ||
    reporting_was=
fi

scripts/test-sshd >"$server_log" 2>&1 &
server_pid=$!
for _ in $(seq 400); do
  grep -q '^private key:' "$server_log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$server_log" >&2; exit 1; }
  sleep 0.05
done
port=$(sed -n 's/^SFTP server on 127.0.0.1 port \([0-9]*\).*/\1/p' "$server_log")
key=$(sed -n 's/^private key: *\([^ ]*\).*/\1/p' "$server_log")
root=$(sed -n 's/^sftp root: *\([^ ]*\).*/\1/p' "$server_log")
[[ -n $port && -n $key && -n $root ]] || { cat "$server_log" >&2; exit 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "making $big_mib MiB and $files files of $file_kib KiB..."
head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/big.bin"
mkdir "$work/many"
for i in $(seq -w 1 "$files"); do head -c $((file_kib * 1024)) /dev/urandom >"$work/many/f$i"; done
sync

openssh() { # batch text [more sftp options] -> seconds
  printf '%s\n' "$1" >"$work/batch"
  shift
  local start end
  sync # as the C++ side does before each step
  start=$(date +%s.%N)
  sftp "${ssh_opts[@]}" "$@" -b "$work/batch" qmxtest@127.0.0.1 >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The machine may be shared: the two tools take turns, round after round, and the medians
# of the rounds are compared.
declare -A ratios same_ratios
# The negotiated algorithms, from a session that transfers nothing; sftp is held to the same.
probe=$("$build/sftp_bench" --port "$port" --key "$key" --local "$work" --remote /in --steps none)
echo "$probe"
cipher=$(echo "$probe" | sed -n 's/.*cipher=\([^ ]*\).*/\1/p')
mac=$(echo "$probe" | sed -n 's/.* mac=\([^ ]*\).*/\1/p')
ssh_opts=(-q -P "$port" -i "$key" -F /dev/null -o StrictHostKeyChecking=no
  -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o Ciphers="$cipher")
# An AEAD cipher carries its own integrity; name the MAC only when it is a separate one.
[[ $mac == aead-* || -z $mac ]] || ssh_opts+=(-o MACs="$mac")

runOurs() {
  ours=$("$build/sftp_bench" --port "$port" --key "$key" --local "$work" --remote /in \
    --big-mib "$big_mib" --files "$files" --file-kib "$file_kib")
  cmp -s "$work/big.bin" "$work/big.ours.down" || { echo "big file came back different" >&2; exit 1; }
}

declare -A theirs same
runTheirs() {
  connect=$(openssh "pwd")
  mkdir "$work/many.ssh.down"
  theirs[big-up]=$(openssh "put $work/big.bin /in/big.ssh")
  theirs[big-down]=$(openssh "get /in/big.ssh $work/big.ssh.down")
  # OpenSSH's sftp asks for as much per request as the server allows (255 KiB here); ours
  # sends 32 KiB requests, 128 at a time. The same figures with sftp held to that too:
  same[big-up]=$(openssh "put $work/big.bin /in/big.ssh32" -B 32768 -R 128)
  same[big-down]=$(openssh "get /in/big.ssh32 $work/big.ssh32.down" -B 32768 -R 128)
  theirs[many-up]=$(openssh "$(printf 'mkdir /in/many.ssh\nput %s/many/* /in/many.ssh/' "$work")")
  theirs[many-down]=$(openssh "get /in/many.ssh/* $work/many.ssh.down/")
}

for ((round = 1; round <= repeat; round++)); do
  rm -rf "$root/in/"* "$work/"*.down
  # Who goes first changes every round, so that neither always meets a fresh page cache.
  if ((round % 2)); then runOurs; runTheirs; else runTheirs; runOurs; fi

  echo "round $round (load $(cut -d' ' -f1-3 /proc/loadavg); OpenSSH set-up ${connect} s subtracted)"
  printf '  %-10s %14s %10s %10s %10s %10s %7s %14s\n' step bytes ours_s ours_MB/s ssh_s ssh_MB/s ratio \
    "ratio(-B 32K)"
  while read -r step bytes seconds _; do
    [[ $step == algorithms ]] && continue
    ssh_s=$(echo "${theirs[$step]} - $connect" | bc -l)
    ours_rate=$(echo "$bytes / $seconds / 1000000" | bc -l)
    ssh_rate=$(echo "$bytes / $ssh_s / 1000000" | bc -l)
    ratio=$(echo "$ssh_s / $seconds" | bc -l)
    ratios[$step]+="$ratio "
    same_ratio=-
    if [[ -n ${same[$step]:-} ]]; then
      same_ratio=$(printf '%.2f' "$(echo "(${same[$step]} - $connect) / $seconds" | bc -l)")
      same_ratios[$step]+="$same_ratio "
    fi
    printf '  %-10s %14d %10.3f %10.1f %10.3f %10.1f %7.2f %14s\n' "$step" "$bytes" "$seconds" \
      "$ours_rate" "$ssh_s" "$ssh_rate" "$ratio" "$same_ratio"
  done <<<"$ours"
done
echo "median ratio of throughput, ours / OpenSSH (above 1: ours is faster):"
for step in big-up big-down many-up many-down; do
  line=$(printf '  %-10s %5.2f' "$step" "$(printf '%s\n' ${ratios[$step]} | median)")
  if [[ -n ${same_ratios[$step]:-} ]]; then
    line+=$(printf '   (against sftp -B 32768 -R 128: %.2f)' "$(printf '%s\n' ${same_ratios[$step]} | median)")
  fi
  echo "$line"
done
