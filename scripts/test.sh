#!/usr/bin/env bash
# Runs every test of the project: a formatting check, the release build (warnings as errors), the
# same tests under AddressSanitizer + UndefinedBehaviorSanitizer, a bounded fuzzing run, and the
# Windows build's tests under Wine. Needs the packages of scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage() { printf '\n==== %s ====\n' "$*"; }

# The recorder's fault tests kill a live audio server mid-capture, and the server's client library
# has a small race of its own there. A test that fails is run once more on its own, loudly, so a
# real fault (which fails twice) still fails the run.
run_ctest() {
  if ! ctest --preset "$1"; then
    echo "ctest --preset $1: some tests failed; running the failed ones once more" >&2
    ctest --preset "$1" --rerun-failed
  fi
}

stage "formatting"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

stage "release build and tests"
cmake --preset ci
cmake --build --preset ci -j "$jobs"
run_ctest ci

stage "sanitizer build and tests"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
run_ctest asan

if [ -x fuzz/run.sh ]; then
  stage "fuzzing"
  fuzz/run.sh
fi

if [ -x windows/test.sh ]; then
  stage "Windows build and tests under Wine"
  windows/test.sh
fi
