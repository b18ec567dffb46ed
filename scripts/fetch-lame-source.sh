#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Keeps Debian's source package of lame, the same version as the installed libmp3lame0, in one
# cache per checkout that every build tree uses (the Linux module's and the Windows DLL's LAME
# builds), and prints the path of its unpacked tree (Debian's patches applied).
#
#   scripts/fetch-lame-source.sh [CACHE]        default CACHE: <checkout>/build/lame-source
#   AUDIOCMD_LAME_OFFLINE=1 ...                 never fetch: use the cache or fail
#
# CACHE/lame_<version>/ holds the .dsc, the tarballs it lists and the unpacked tree. Each call checks
# the tarballs against the SHA-256 sums and sizes in the .dsc; a file that does not match is fetched
# again (or, offline, refused). Fetching needs the network, dpkg-dev and a deb-src entry for the
# pocket that holds the installed version (release, updates or security): scripts/install-deps.sh
# sets up both. Callers in parallel take turns (flock on CACHE/.lock). Progress goes to stderr.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=$(realpath -m "${1:-$root/build/lame-source}")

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

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

# verify DIR: every file the .dsc in DIR lists is there with its size and SHA-256 sum.
verify() {
  local dsc="$1/$dsc_name" sum size name listed=0
  [ -f "$dsc" ] || return 1
  while read -r sum size name; do
    [ -f "$1/$name" ] || { echo "fetch-lame-source: $name is missing" >&2; return 1; }
    [ "$(stat -c %s "$1/$name")" = "$size" ] || { echo "fetch-lame-source: $name is not $size bytes" >&2; return 1; }
    echo "$sum  $1/$name" | sha256sum --quiet -c - >/dev/null 2>&1 ||
      { echo "fetch-lame-source: $name does not match the SHA-256 sum in $dsc_name" >&2; return 1; }
    listed=$((listed + 1))
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc")
  [ "$listed" -gt 0 ] || { echo "fetch-lame-source: $dsc_name lists no SHA-256 sums" >&2; return 1; }
}

if ! verify "$dir"; then
  if [ -n "${AUDIOCMD_LAME_OFFLINE:-}" ]; then
    die "lame $version's source is not in $cache and AUDIOCMD_LAME_OFFLINE forbids fetching it." \
      "Run scripts/fetch-lame-source.sh once with network (or copy another checkout's build/lame-source/ here)."
  fi
  echo "fetch-lame-source: fetching lame $version's source package into $dir" >&2
  rm -rf "$dir" "$dir.part"
  mkdir -p "$dir.part"
  if ! (cd "$dir.part" && apt-get source -q --download-only "lame=$version") >"$cache/fetch.log" 2>&1; then
    cat "$cache/fetch.log" >&2
    rm -rf "$dir.part"
    die "apt-get source lame=$version failed (log above). It needs the network and a deb-src entry" \
      "for the pocket of $version: run scripts/install-deps.sh, then this script again." \
      "Without network, copy another checkout's build/lame-source/ to $cache."
  fi
  verify "$dir.part" || die "the fetched files do not match $dsc_name"
  mv "$dir.part" "$dir"
fi

upstream=${version#*:}
srcdir="$dir/lame-${upstream%-*}"  # named after the upstream version: lame-3.100
stamp="$dir/.unpacked"
if [ ! -f "$stamp" ] || [ ! -d "$srcdir" ]; then
  rm -rf "$srcdir"
  dpkg-source -q -x "$dir/$dsc_name" "$srcdir" >"$dir/unpack.log" 2>&1 ||
    { cat "$dir/unpack.log" >&2; die "dpkg-source could not unpack $dsc_name"; }
  # Debian's patches touch configure.in and Makefile.am; the shipped configure and Makefile.in are
  # used as they are, so make must not try to regenerate them with autotools this machine lacks.
  touch "$srcdir/aclocal.m4" "$srcdir/configure" "$srcdir/config.h.in"
  find "$srcdir" -name Makefile.in -exec touch {} +
  touch "$stamp"
fi
echo "$srcdir"
