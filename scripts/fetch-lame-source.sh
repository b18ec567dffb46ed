#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Keeps Debian's source package of lame, the same version as the installed libmp3lame0, in one
# cache per checkout that every build tree uses (the Linux module's and the Windows DLL's LAME
# builds), checks it each time, and unpacks it afresh for a build.
#
#   scripts/fetch-lame-source.sh [--cache CACHE] [--refetch] [DEST]
#     DEST given: unpacks the checked source (Debian's patches applied) into DEST/lame-<upstream
#       version>, a tree made anew by this call, and prints that path
#     no DEST: prints the key of the checked source, "lame <version> <SHA-256 of its .dsc>", which
#       the LAME builds rebuild on
#     --cache CACHE   default: <checkout>/build/lame-source
#     --refetch       throws the cached files of this version away and fetches them again
#   AUDIOCMD_LAME_OFFLINE=1 ...   never fetch: use the cache or fail
#
# CACHE/lame_<version>/ holds the .dsc and the tarballs it lists, nothing unpacked. Each call checks
# the .dsc against apt's signed index (the size and SHA-256 sum `apt-get source --print-uris` gives,
# without network) and the tarballs against the .dsc's sizes and SHA-256 sums; a file that does not
# match is refused, never used or silently replaced. Fetching needs the network, dpkg-dev and a
# deb-src entry for the pocket that holds the installed version (release, updates or security):
# scripts/install-deps.sh sets up both. Callers in parallel take turns (flock on CACHE/.lock).
# Progress and errors go to stderr.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=$root/build/lame-source
refetch=
dest=
while [ $# -gt 0 ]; do
  case $1 in
    --cache) cache=${2:?--cache needs a folder}; shift 2 ;;
    --refetch) refetch=1; shift ;;
    --) shift; dest=${1:-}; break ;;
    -*) echo "usage: fetch-lame-source.sh [--cache CACHE] [--refetch] [DEST]" >&2; exit 2 ;;
    *) dest=$1; shift ;;
  esac
done
cache=$(realpath -m "$cache")

die() {
  echo "fetch-lame-source: $*" >&2
  exit 1
}

arch=$(dpkg --print-architecture)
version=$(dpkg-query -W -f='${Version}' "libmp3lame0:$arch" 2>/dev/null || true)
[ -n "$version" ] || die "libmp3lame0:$arch is not installed, so there is no version to fetch: run scripts/install-deps.sh"
# File names leave out the epoch: lame_3.100-6.dsc.
dsc_name="lame_${version#*:}.dsc"
dir="$cache/lame_${version#*:}"
fix="Run scripts/fetch-lame-source.sh --refetch to fetch it again."
[ "$cache" = "$root/build/lame-source" ] || fix="Run scripts/fetch-lame-source.sh --refetch --cache $cache to fetch it again."
[ -z "$refetch" ] || [ -z "${AUDIOCMD_LAME_OFFLINE:-}" ] || die "--refetch needs the network, which AUDIOCMD_LAME_OFFLINE forbids."

# What apt's index, whose signature apt checked when it was updated, says the .dsc is.
index=$(apt-get source --print-uris -q "lame=$version" 2>&1) ||
  die "apt's index has no source package of lame $version ($(tail -n 1 <<<"$index"))." \
    "Run scripts/install-deps.sh (it adds the deb-src entry and updates the index), then this script again."
read -r want_size want_sum < <(awk -v name="$dsc_name" '$2 == name { sub(/^SHA256:/, "", $4); print $3, $4 }' <<<"$index")
[ -n "${want_sum:-}" ] || die "apt's index gives no SHA-256 sum for $dsc_name. Run scripts/install-deps.sh, then this script again."

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

# check_file DIR NAME SIZE SUM WHERE: NAME in DIR has SIZE bytes and SHA-256 sum SUM (WHERE says
# who gives them); else says what differs and fails.
check_file() {
  local file="$1/$2"
  [ -f "$file" ] || { echo "fetch-lame-source: $2 is missing" >&2; return 1; }
  [ "$(stat -c %s "$file")" = "$3" ] || { echo "fetch-lame-source: $2 is not $3 bytes, as $5 says" >&2; return 1; }
  [ "$(sha256sum <"$file" | cut -d' ' -f1)" = "$4" ] ||
    { echo "fetch-lame-source: $2 does not match the SHA-256 sum in $5" >&2; return 1; }
}

# verify DIR: the .dsc as apt's index gives it, and every file it lists with its size and sum.
verify() {
  local sum size name listed=0
  check_file "$1" "$dsc_name" "$want_size" "$want_sum" "apt's index" || return 1
  while read -r sum size name; do
    check_file "$1" "$name" "$size" "$sum" "$dsc_name" || return 1
    listed=$((listed + 1))
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$1/$dsc_name")
  [ "$listed" -gt 0 ] || { echo "fetch-lame-source: $dsc_name lists no SHA-256 sums" >&2; return 1; }
}

[ -z "$refetch" ] || rm -rf "$dir"
if [ -d "$dir" ]; then
  # A cache only ever holds files that passed this check (a fetch goes to a folder of its own
  # first), so a file that fails it now was changed or removed since.
  verify "$dir" || die "lame $version's source in $dir is not what was fetched; nothing of it is used. $fix"
  # An unpacked tree that an earlier version of this script kept there is never used: drop it.
  rm -rf "$dir"/lame-*/ "$dir/.unpacked" "$dir/unpack.log"
else
  if [ -n "${AUDIOCMD_LAME_OFFLINE:-}" ]; then
    die "lame $version's source is not in $cache and AUDIOCMD_LAME_OFFLINE forbids fetching it." \
      "Run scripts/fetch-lame-source.sh once with network (or copy another checkout's build/lame-source/ here)."
  fi
  echo "fetch-lame-source: fetching lame $version's source package into $dir" >&2
  rm -rf "$dir.part"
  mkdir -p "$dir.part"
  if ! (cd "$dir.part" && apt-get source -q --download-only "lame=$version") >"$cache/fetch.log" 2>&1; then
    cat "$cache/fetch.log" >&2
    rm -rf "$dir.part"
    die "apt-get source lame=$version failed (log above). It needs the network and a deb-src entry" \
      "for the pocket of $version: run scripts/install-deps.sh, then this script again." \
      "Without network, copy another checkout's build/lame-source/ to $cache."
  fi
  verify "$dir.part" || { rm -rf "$dir.part"; die "the fetched files do not match apt's index: try again later."; }
  mv "$dir.part" "$dir"
fi

if [ -z "$dest" ]; then
  echo "lame $version $want_sum"
  exit 0
fi
upstream=${version#*:}
srcdir="$(realpath -m "$dest")/lame-${upstream%-*}"  # named after the upstream version: lame-3.100
rm -rf "$srcdir"
mkdir -p "$(dirname "$srcdir")"
log=$(mktemp "${TMPDIR:-/tmp}/fetch-lame-source.XXXXXX")
dpkg-source -q --no-copy -x "$dir/$dsc_name" "$srcdir" >"$log" 2>&1 ||
  { cat "$log" >&2; rm -f "$log"; die "dpkg-source could not unpack $dsc_name"; }
rm -f "$log"
# Debian's patches touch configure.in and Makefile.am; the shipped configure and Makefile.in are
# used as they are, so make must not try to regenerate them with autotools this machine lacks.
touch "$srcdir/aclocal.m4" "$srcdir/configure" "$srcdir/config.h.in"
find "$srcdir" -name Makefile.in -exec touch {} +
echo "$srcdir"
