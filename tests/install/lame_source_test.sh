#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/fetch-lame-source.sh without network (AUDIOCMD_LAME_OFFLINE): a cache that holds the
# source is used, and unpacked afresh, whatever tree lies beside it; every kind of tampering with
# the cached files is refused with a message that says what to run; an empty cache says what to
# run. Each case works on its own copy of the checkout's cache.
#
#   lame_source_test.sh CHECKOUT
set -uo pipefail
root=$1
fetch=$root/scripts/fetch-lame-source.sh
version=$(dpkg-query -W -f='${Version}' "libmp3lame0:$(dpkg --print-architecture)")
name=lame_${version#*:}
upstream=${version#*:}
upstream=lame-${upstream%-*}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lame-source-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

# The build filled the checkout's cache; a copy of it is the starting point of each case.
"$fetch" >/dev/null || { echo "FAIL the checkout's cache (scripts/fetch-lame-source.sh)"; exit 1; }
cached=$root/build/lame-source/$name
orig=$(sed -n 's/^ [0-9a-f]\{64\} [0-9]* \(.*\.orig\.tar\.[a-z0-9]*\)$/\1/p' "$cached/$name.dsc")
# lame.c as the upstream tarball holds it, against which an unpacked tree is compared.
pristine=$(tar -xOf "$cached/$orig" "$upstream/libmp3lame/lame.c" | sha256sum)

# case WHAT STATUS PATTERN SETUP [ARGS...]: SETUP runs in a fresh copy of the cache (cwd:
# CACHE/lame_<version>; $out is the DEST folder), then the offline fetch with ARGS (default: DEST)
# exits with STATUS, its output matching PATTERN. When it succeeds with DEST, the tree it printed
# must hold upstream's lame.c.
case_() {
  local what=$1 want=$2 pattern=$3 setup=$4 cache out result status tree
  shift 4
  cache=$(mktemp -d "$tmp/cache.XXXXXX")
  out=$cache/out
  cp -a "$cached" "$cache/"
  (cd "$cache/$name" && out=$out && eval "$setup")
  [ $# -gt 0 ] || set -- "$out"
  result=$(AUDIOCMD_LAME_OFFLINE=1 "$fetch" --cache "$cache" "$@" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ] || ! grep -Eq -- "$pattern" <<<"${result//$'\n'/ }"; then
    echo "FAIL $what: exit status $status (expected $want), output: $result"
    failures=$((failures + 1))
    return
  fi
  tree=$(tail -n 1 <<<"$result")
  if [ "$status" -eq 0 ] && [ "$tree" = "$out/$upstream" ] &&
    [ "$(sha256sum <"$tree/libmp3lame/lame.c")" != "$pristine" ]; then
    echo "FAIL $what: $tree/libmp3lame/lame.c is not upstream's"
    failures=$((failures + 1))
    return
  fi
  echo "ok   $what"
}

plant='mkdir -p $1/libmp3lame && echo "#error planted" >$1/libmp3lame/lame.c'
refetch="Run scripts/fetch-lame-source.sh --refetch"
case_ "a full cache is unpacked offline" 0 "^$tmp/cache\.[^/]+/out/$upstream$" true
case_ "a full cache gives the key of its checked .dsc" 0 "^lame $version [0-9a-f]{64}$" true --
case_ "an edited tree in the cache or at DEST is never used: the source is unpacked afresh" 0 "/out/$upstream$" \
  "set -- $upstream; $plant; set -- \$out/$upstream; $plant"
case_ "a changed byte in the upstream tarball is refused" 1 "$orig does not match the SHA-256 sum in $name.dsc.*$refetch" \
  "printf x | dd of=$orig bs=1 seek=1000 conv=notrunc status=none"
case_ "a changed tarball with the .dsc's sums rewritten to match is refused" 1 \
  "$name.dsc (does not match the SHA-256 sum|is not [0-9]+ bytes, as) .*apt's index.*$refetch" \
  "printf x | dd of=$orig bs=1 seek=1000 conv=notrunc status=none
   sed -i \"s/^ [0-9a-f]\{64\} \([0-9]* $orig\)\$/ \$(sha256sum <$orig | cut -d' ' -f1) \1/\" $name.dsc"
case_ "a truncated tarball is refused" 1 "$orig is not [0-9]+ bytes, as $name.dsc says.*$refetch" "truncate -s -1 $orig"
case_ "a missing tarball is refused" 1 "is missing.*$refetch" 'rm -f *.debian.tar.*'
case_ "an empty cache offline says what to run" 1 "forbids fetching.*Run scripts/fetch-lame-source.sh once with network" \
  'rm -rf ../*'
case_ "--refetch offline is refused and keeps the cache" 1 "refetch needs the network" true --refetch

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
