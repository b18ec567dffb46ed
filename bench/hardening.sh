#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the hardening flags cost WAVTOMP3: the CPU time of one call through a hardened build's module
# against the same call through a build configured with -DAUDIOCMD_HARDENING=OFF (its LAME built
# without them too). Each pair runs both back to back, in turns A-B and B-A, so that load from other
# work on the machine falls on both alike; prints the median ratio hardened / plain per input format
# (0-3: the formats of bench_converter --write-wav) and whether the MP3 bytes agree. Asserts nothing.
#
#   bench/hardening.sh HARDENED_BUILD PLAIN_BUILD [PAIRS] [SECONDS]     default: 9 pairs of 30 s
#   e.g.  cmake --preset ci -B build/plain -DAUDIOCMD_HARDENING=OFF -DAUDIOCMD_BUILD_TESTS=OFF
#         cmake --build build/plain --target bench_converter
#         taskset -c 3 bench/hardening.sh build/ci build/plain
set -euo pipefail
hardened=$1/bench/converter/bench_converter
plain=$2/bench/converter/bench_converter
pairs=${3:-9}
seconds=${4:-30}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/hardening-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# cpu BENCH MP3: CPU seconds of one WAVTOMP3 call of $tmp/in.wav into MP3.
cpu() {
  "$1" --convert "$tmp/in.wav" "$2" "$tmp/report" >/dev/null
  cut -d' ' -f1 "$tmp/report"
}

for format in 0 1 2 3; do
  "$hardened" --write-wav "$format" "$seconds" "$tmp/in.wav"
  ratios=()
  for ((i = 0; i < pairs; i++)); do
    if ((i % 2 == 0)); then
      a=$(cpu "$hardened" "$tmp/a.mp3")
      b=$(cpu "$plain" "$tmp/b.mp3")
    else
      b=$(cpu "$plain" "$tmp/b.mp3")
      a=$(cpu "$hardened" "$tmp/a.mp3")
    fi
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
  done
  same=$(cmp -s "$tmp/a.mp3" "$tmp/b.mp3" && echo "same bytes" || echo "BYTES DIFFER")
  median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  printf 'format %d: hardened/plain CPU ratio median %s over %d pairs (min %s, max %s), %s, last plain call %.3f s\n' \
    "$format" "$median" "$pairs" "$(printf '%s\n' "${ratios[@]}" | sort -n | head -n 1)" \
    "$(printf '%s\n' "${ratios[@]}" | sort -n | tail -n 1)" "$same" "$b"
done
