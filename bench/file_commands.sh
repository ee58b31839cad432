#!/usr/bin/env bash
# Throughput of the file commands against the peer tools, measured in the same run:
#   encryptfile  vs  openssl enc -aes-256-cfb, then openssl dgst -sha256 -hmac over the same file
#   decryptfile  vs  openssl enc -d -aes-256-cfb, then openssl dgst -sha256 -hmac over the output
#   convert      vs  dos2unix (tr -d '\r' when dos2unix is missing)
#   fileinfo     vs  sha256sum
# Each pair runs REPEAT times in turn (qmx, peer, qmx, peer, ...) on a warm page cache; the
# script prints every pair and the median ratio qmx/peer (below 1 means qmx is faster).
#
# qmx flushes every output to disk before renaming it into place; the peers do not. The
# "peer+sync" column adds a flush of the peer's output (coreutils sync FILE) for a like-for-like
# figure.
#
# Usage: bench/file_commands.sh [path/to/qmx]   (SIZE_MIB=1024 REPEAT=3 WORK=/tmp by default)
set -euo pipefail

QMX=$(realpath "${1:-build/qmx}")
SIZE_MIB=${SIZE_MIB:-1024}
REPEAT=${REPEAT:-3}
WORK=$(mktemp -d "${WORK:-/tmp}/qmx-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# qmx makes its working folders beside the executable: give it a folder of its own.
mkdir app
ln "$QMX" app/qmx 2>/dev/null || cp "$QMX" app/qmx
QMX="$WORK/app/qmx"

PASSWORD="bench password"
KEY_HEX=$(printf '%s' "$PASSWORD" | sha256sum | cut -c1-64)
IV_HEX=000102030405060708090a0b0c0d0e0f

echo "machine: $(nproc) cpus, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
  "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "input: ${SIZE_MIB} MiB of text with CR LF line ends; repeats: $REPEAT"

# One MiB of CR LF text lines of varied length, repeated.
awk 'BEGIN { srand(1); s = ""; while (length(s) < 1048576) { n = int(rand() * 100);
       line = ""; for (i = 0; i < n; i++) line = line sprintf("%c", 97 + int(rand() * 26));
       s = s line "\r\n" } printf "%s", substr(s, 1, 1048576) }' >block
for ((i = 0; i < SIZE_MIB; i++)); do cat block; done >data.txt
rm block
cat data.txt >/dev/null

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# Seconds taken by the command line (evaluated by bash, so pipelines and && work).
elapsed() {
  local start end
  start=$(now)
  eval "$1" >/dev/null
  end=$(now)
  calc "$end - $start"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# compare NAME QMX_COMMAND PEER_COMMAND [PEER_OUTPUT]
compare() {
  local name=$1 ours=$2 peer=$3 peer_out=${4:-}
  local ratios=() synced=()
  printf '%-12s %9s %9s %10s %7s %12s\n' "$name" "qmx s" "peer s" "peer+sync" "ratio" "ratio(sync)"
  for ((r = 0; r < REPEAT; r++)); do
    local a b s ratio ratio_sync
    a=$(elapsed "$ours")
    b=$(elapsed "$peer")
    s=$b
    if [[ -n "$peer_out" ]]; then s=$(calc "$b + $(elapsed "sync $peer_out")"); fi
    ratio=$(calc "$a / $b")
    ratio_sync=$(calc "$a / $s")
    ratios+=("$ratio")
    synced+=("$ratio_sync")
    printf '%-12s %9.3f %9.3f %10.3f %7.3f %12.3f\n' "" "$a" "$b" "$s" "$ratio" "$ratio_sync"
  done
  printf '%-12s median ratio qmx/peer %.3f, with the peer output flushed %.3f\n\n' "$name" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$(printf '%s\n' "${synced[@]}" | median)"
}

compare encryptfile \
  "'$QMX' encryptfile -in data.txt -out data.enc -key '$PASSWORD'" \
  "openssl enc -aes-256-cfb -K $KEY_HEX -iv $IV_HEX -in data.txt -out data.ossl && openssl dgst -sha256 -hmac '$PASSWORD' data.txt" \
  data.ossl

# The peer decrypts its own ciphertext; qmx decrypts the file encryptfile wrote.
compare decryptfile \
  "'$QMX' decryptfile -in data.enc -out data.dec -key '$PASSWORD'" \
  "openssl enc -d -aes-256-cfb -K $KEY_HEX -iv $IV_HEX -in data.ossl -out data.odec && openssl dgst -sha256 -hmac '$PASSWORD' data.odec" \
  data.odec
cmp -s data.dec data.txt || { echo "decryptfile gave different bytes" >&2; exit 1; }
rm -f data.enc data.ossl data.dec data.odec

if command -v dos2unix >/dev/null; then
  peer_convert="dos2unix -q -n data.txt data.unix"
else
  echo "(dos2unix is not installed: tr -d '\\r' stands in for it; scripts/setup installs it)"
  peer_convert="tr -d '\\r' <data.txt >data.unix"
fi
compare convert \
  "'$QMX' convert -in data.txt -out data.lf -format linux" \
  "$peer_convert" data.unix
cmp -s data.lf data.unix || { echo "convert and the peer disagree" >&2; exit 1; }
rm -f data.lf data.unix

compare fileinfo "'$QMX' fileinfo data.txt" "sha256sum data.txt"
