#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Weighs the WAV reader's SSE2 sample loops (24-bit widening, float clipping) against the plain
# loops, as a share of the whole WAVTOMP3 call: the module of BUILD_DIR against that of PLAIN_DIR,
# a build configured with -DCMAKE_CXX_FLAGS=-DAUDIOCMD_PLAIN_SAMPLE_LOOPS. For each of the two
# formats the loops serve, PAIRS pairs of one call each (the order alternating), each call's CPU
# time from bench_converter --convert; prints the median ratio sse/plain and its range.
#
#   bench/converter/sample_loops.sh PLAIN_DIR [BUILD_DIR [SECONDS [PAIRS]]]   (build/ci 20 21)
#   run it on a CPU of its own: taskset -c 3 bench/converter/sample_loops.sh build/plain
set -euo pipefail
cd "$(dirname "$0")/../.."
plain=${1:?usage: sample_loops.sh PLAIN_DIR [BUILD_DIR [SECONDS [PAIRS]]]}
build=${2:-build/ci}
seconds=${3:-20}
pairs=${4:-21}
a="$build/bench/converter/bench_converter"
b="$plain/bench/converter/bench_converter"
for x in "$a" "$b"; do [ -x "$x" ] || { echo "sample_loops.sh: $x is missing; build first" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/audiocmd-loops-XXXXXX")
trap 'rm -rf "$work"' EXIT

cpu() {  # the CPU seconds of one call of bench_converter $1 on $2
  "$1" --convert "$2" "$work/out.mp3" "$work/report" >/dev/null
  cut -d' ' -f1 "$work/report"
}

for format in 2 3; do  # 24-bit stereo 48 kHz, float stereo 44.1 kHz
  "$a" --write-wav "$format" "$seconds" "$work/in.wav"
  cpu "$a" "$work/in.wav" >/dev/null  # warm the page cache and both modules
  cpu "$b" "$work/in.wav" >/dev/null
  ratios=()
  for ((i = 0; i < pairs; i++)); do
    if ((i % 2 == 0)); then
      ta=$(cpu "$a" "$work/in.wav")
      tb=$(cpu "$b" "$work/in.wav")
    else
      tb=$(cpu "$b" "$work/in.wav")
      ta=$(cpu "$a" "$work/in.wav")
    fi
    ratios+=("$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.4f", a / b }')")
  done
  name=$([ "$format" = 2 ] && echo "24-bit stereo 48 kHz" || echo "float stereo 44.1 kHz")
  printf '%s\n' "${ratios[@]}" | sort -n | awk -v name="$name" -v s="$seconds" '
    { r[NR] = $1 }
    END { m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
          printf "%s, %s s: sse/plain median %.4f [%.4f-%.4f] over %d pairs\n", name, s, m, r[1], r[NR], NR }'
done
