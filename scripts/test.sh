#!/usr/bin/env bash
# Runs every test of the project: the release build (warnings as errors), the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, a bounded fuzzing run, and the Windows build's
# tests under Wine. Needs the packages of scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage() { printf '\n==== %s ====\n' "$*"; }

stage "release build and tests"
cmake --preset ci
cmake --build --preset ci -j "$jobs"
ctest --preset ci

stage "sanitizer build and tests"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan

if [ -x fuzz/run.sh ]; then
  stage "fuzzing"
  fuzz/run.sh
fi

if [ -x windows/test.sh ]; then
  stage "Windows build and tests under Wine"
  windows/test.sh
fi
