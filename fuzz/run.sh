#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the WAV reader's fuzz target with the fuzz preset (clang, libFuzzer, ASan + UBSan) and
# fuzzes it for a bounded time, starting from fuzz/corpus. Fails on any crash, leak or sanitizer
# report; the input that caused it is left in BUILD_DIR/artifacts/.
#   fuzz/run.sh [SECONDS [BUILD_DIR [JOBS]]]   defaults: $FUZZ_SECONDS or 60, build/fuzz, 1
# With JOBS > 1 that many fuzzers share the scratch corpus, each for the whole time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}
build=${2:-build/fuzz}
jobs=${3:-1}

cmake --preset fuzz -B "$build" >/dev/null
# The whole preset, not only the target: the module and cmdhost must build with clang's sanitizers too.
cmake --build "$build"

# New inputs the fuzzer finds go to a scratch folder; the committed seed corpus stays as it is.
# -max_len is above one pass of the largest samples (1152 stereo frames of doubles, 18 KiB) and
# holds several ADPCM blocks, so an overrun of a whole pass or block can be reached.
work=$build/corpus
mkdir -p "$work" "$build/artifacts"
parallel=()
if [ "$jobs" -gt 1 ]; then
  parallel=(-fork="$jobs" -ignore_crashes=0)
fi
"$build/fuzz/wav_reader_fuzz" "${parallel[@]}" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$work" fuzz/corpus
