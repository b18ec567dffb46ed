#!/usr/bin/env bash
# Instruction counts (valgrind's callgrind) of WAVTOMP3 through the module, of the LAME frontend
# (`lame -V 4 --noreplaygain --quiet`) and of the in-memory encode of the same samples, on one
# 44.1 kHz stereo 16-bit file. Counts, unlike times, repeat exactly on a busy machine, so the
# ratios are the steady figures beside bench_converter's wall and CPU times.
#
#   bench/converter/instructions.sh [BUILD_DIR [MINUTES]]     (defaults: build/ci 1)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/ci}
minutes=${2:-1}
bench="$build/bench/converter/bench_converter"
[ -x "$bench" ] || { echo "instructions.sh: $bench is missing; build first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/audiocmd-instr-XXXXXX")
trap 'rm -rf "$work"' EXIT
sox -n -r 44100 -c 2 -b 16 "$work/in.wav" synth $((minutes * 60)) sine 440 sine 660 vol 0.5

count() {  # prints the instructions the command ran, all of its process
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" >/dev/null 2>"$work/cg.log"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/cg.log"
}

ours=$(count "$bench" --convert "$work/in.wav" "$work/ours.mp3")
lame=$(count lame -V 4 --noreplaygain --quiet "$work/in.wav" "$work/lame.mp3")
floor=$(count "$bench" --floor "$work/in.wav" "$work/floor.report")
cmp -s "$work/ours.mp3" "$work/lame.mp3" && same="identical" || same="DIFFERENT"

echo "Instructions for a ${minutes}-minute 44.1 kHz stereo 16-bit WAV (valgrind callgrind, whole process):"
printf '  ours  %15s   WAVTOMP3 through the module\n' "$ours"
printf '  lame  %15s   lame -V 4 --noreplaygain --quiet (output %s to ours)\n' "$lame" "$same"
printf '  floor %15s   the same encoder calls on samples in memory\n' "$floor"
awk -v o="$ours" -v l="$lame" -v f="$floor" \
  'BEGIN { printf "  ours/lame %.3f (target <= 0.97), ours/floor %.3f (target <= 1.02)\n", o / l, o / f }'
