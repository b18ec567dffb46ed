#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/fetch-lame-source.sh without network (AUDIOCMD_LAME_OFFLINE): a cache that holds the
# source is used as it is, a damaged or missing tarball is refused for what it is, and an empty
# cache says what to run. Each case works on its own copy of the checkout's cache.
#
#   lame_source_test.sh CHECKOUT
set -uo pipefail
root=$1
fetch=$root/scripts/fetch-lame-source.sh
version=$(dpkg-query -W -f='${Version}' "libmp3lame0:$(dpkg --print-architecture)")
name=lame_${version#*:}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lame-source-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

# The build filled the checkout's cache; a copy of it is the starting point of each case.
"$fetch" >/dev/null || { echo "FAIL the checkout's cache (scripts/fetch-lame-source.sh)"; exit 1; }

# case WHAT STATUS PATTERN SETUP: SETUP runs in a fresh copy of the cache (cwd: CACHE/lame_<version>),
# then the offline fetch exits with STATUS, its output matching PATTERN.
case_() {
  local what=$1 want=$2 pattern=$3 setup=$4 cache out status
  cache=$(mktemp -d "$tmp/cache.XXXXXX")
  cp -a "$root/build/lame-source/$name" "$cache/"
  (cd "$cache/$name" && eval "$setup")
  out=$(AUDIOCMD_LAME_OFFLINE=1 "$fetch" "$cache" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ] || ! grep -Eq -- "$pattern" <<<"$out"; then
    echo "FAIL $what: exit status $status (expected $want), output: $out"
    failures=$((failures + 1))
  else
    echo "ok   $what"
  fi
}

orig=$(sed -n 's/^ [0-9a-f]\{64\} [0-9]* \(.*\.orig\.tar\.[a-z0-9]*\)$/\1/p' "$root/build/lame-source/$name/$name.dsc")
case_ "a full cache is used offline" 0 "/$name/lame-[0-9.]+$" true
case_ "an unpacked tree that went missing is unpacked again from the cached files" 0 "/$name/lame-[0-9.]+$" \
  'rm -rf lame-*/ .unpacked'
case_ "a changed byte in the upstream tarball is refused" 1 "$orig does not match the SHA-256 sum" \
  "printf x | dd of=$orig bs=1 seek=1000 conv=notrunc status=none"
case_ "a truncated tarball is refused" 1 "$orig is not [0-9]+ bytes" "truncate -s -1 $orig"
case_ "a missing tarball is refused" 1 "is missing" 'rm -f *.debian.tar.*'
case_ "an empty cache offline says what to run" 1 "forbids fetching.*Run scripts/fetch-lame-source.sh" 'rm -rf ../*'

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
