#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instruction counts (valgrind's callgrind) for the four formats of bench_converter, on its
# music-like input:
#   ours  / lame   WAVTOMP3 in its own process against `lame -V 4 --noreplaygain --quiet`, whole
#                  processes both
#   call  / floor  the WAVTOMP3 call alone against the same encoder calls on samples in memory
#                  (bench_converter's floor_encode), both with the module's encoder library
# Counts, unlike times, repeat exactly on a busy machine. They do not show what wider vector
# instructions gain per instruction, so bench_converter's CPU times stay the figures of record.
#
#   bench/converter/instructions.sh [BUILD_DIR [SECONDS]]     (defaults: build/ci 20)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/ci}
seconds=${2:-20}
bench="$build/bench/converter/bench_converter"
[ -x "$bench" ] || { echo "instructions.sh: $bench is missing; build first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/audiocmd-instr-XXXXXX")
trap 'rm -rf "$work"' EXIT

count() {  # prints the instructions the command ran: its whole process, or inside function $1
  local only=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" ${only:+--toggle-collect="$only"} "$@" \
    >/dev/null 2>"$work/cg.log"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/cg.log"
}

echo "Instructions (valgrind callgrind), ${seconds} s of music-like audio per format:"
printf '  %-24s %14s %14s %9s %14s %14s %10s\n' format ours lame ours/lame call floor call/floor
names=("16-bit stereo 44.1 kHz" "16-bit mono 22.05 kHz" "24-bit stereo 48 kHz" "float stereo 44.1 kHz")
for format in 0 1 2 3; do
  "$bench" --write-wav "$format" "$seconds" "$work/in.wav"
  ours=$(count "" "$bench" --convert "$work/in.wav" "$work/ours.mp3" "$work/report")
  call=$(count 'wavtomp3(*' "$bench" --convert "$work/in.wav" "$work/ours.mp3" "$work/report")
  lame=$(count "" lame -V 4 --noreplaygain --quiet "$work/in.wav" "$work/lame.mp3")
  floor=$(count '*floor_encode*' "$bench" --floor "$work/in.wav" "$work/floor.mp3" "$work/report")
  cmp -s "$work/ours.mp3" "$work/lame.mp3" && same="" || same=" (bytes differ)"
  cmp -s "$work/ours.mp3" "$work/floor.mp3" || same="$same (floor bytes differ)"
  awk -v n="${names[$format]}" -v o="$ours" -v l="$lame" -v c="$call" -v f="$floor" -v s="$same" \
    'BEGIN { printf "  %-24s %14d %14d %9.3f %14d %14d %10.3f%s\n", n, o, l, o / l, c, f, c / f, s }'
done
