#!/usr/bin/env bash
# Builds the WAV reader's fuzz target with the fuzz preset (clang, libFuzzer, ASan + UBSan) into
# build/fuzz and fuzzes it for a bounded time, starting from fuzz/corpus. Fails on any crash, leak
# or sanitizer report; the input that caused it is left in build/fuzz/artifacts/.
#   fuzz/run.sh [SECONDS]      default: $FUZZ_SECONDS or 60
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target wav_reader_fuzz

# New inputs the fuzzer finds go to a scratch folder; the committed seed corpus stays as it is.
work=build/fuzz/corpus
mkdir -p "$work" build/fuzz/artifacts
build/fuzz/fuzz/wav_reader_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
  -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ "$work" fuzz/corpus
