#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every test of the project: a formatting and include-graph check, the release build (warnings
# as errors), the same tests under AddressSanitizer + UndefinedBehaviorSanitizer, a bounded fuzzing
# run, the Debian package built, installed and tried, and the Windows build's tests under Wine.
# Installs the packages of scripts/install-deps.sh first when one of them is missing.
# Every failing test fails the run: nothing is retried. A stage whose script is missing fails it too.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage() { printf '\n==== %s ====\n' "$*"; }

if ! bash scripts/install-deps.sh --check; then
  stage "installing the packages the tests need (scripts/install-deps.sh)"
  bash scripts/install-deps.sh
fi

# Stops the run when a stage's script is missing or not executable.
need() {
  for script; do
    if [ ! -x "$script" ]; then
      echo "test.sh: $script is missing or not executable, so its stage cannot run" >&2
      exit 1
    fi
  done
}

# The include graph: a folder includes only what stands below it (common/ at the bottom, then
# platform/, then recorder/ and converter/ side by side, then module/; host/ stands beside them);
# platform/linux/ and platform/windows/ are private to platform/; and a bare "name.h" names a file
# in the including file's own folder, where a reader finds it.
check_includes() {
  local failed=0 dir above
  while read -r dir above; do
    if git grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($above)/" -- "$dir/"; then
      echo "include graph: $dir/ must not include $above (lines above)" >&2
      failed=1
    fi
  done <<'RULES'
common    platform|recorder|converter|module|host|tests|windows
platform  recorder|converter|module|host|tests
recorder  converter|module|host|tests
converter recorder|module|host|tests
module    host|tests
host      platform|recorder|module|tests
RULES
  if git grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"platform/(linux|windows)/' -- ':!platform/' ':!tests/'; then
    echo "include graph: platform/linux/ and platform/windows/ are private to platform/ (lines above)" >&2
    failed=1
  fi
  local file line text name
  while IFS=: read -r file line text; do
    name=${text#*\"}
    name=${name%%\"*}
    if [ ! -e "$(dirname "$file")/$name" ]; then
      echo "$file:$line: \"$name\" is not in the same folder; include it by its path from the root" >&2
      failed=1
    fi
  done < <(git grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+"' -- '*.cpp' '*.h')
  return "$failed"
}

stage "formatting, include graph and licence lines"
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run -Werror
check_includes
scripts/check-spdx.sh

stage "release build and tests"
cmake --preset ci
cmake --build --preset ci -j "$jobs"
ctest --preset ci

stage "sanitizer build and tests"
cmake --preset asan
# A second tree builds from the checkout's LAME source cache, which the release build filled: no fetch.
AUDIOCMD_LAME_OFFLINE=1 cmake --build --preset asan -j "$jobs"
ctest --preset asan

stage "fuzzing"
need fuzz/run.sh
fuzz/run.sh

stage "Debian package: build, dpkg -i, the installed cmdhost, dpkg -r"
need scripts/package-test.sh
scripts/package-test.sh

stage "Windows build and tests under Wine"
need windows/test.sh
windows/test.sh
