#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetches Debian's source package of lame, the same version as the installed libmp3lame0, into DIR
# and prints the path of the unpacked tree (with Debian's patches applied). Needs a deb-src entry
# and dpkg-dev: scripts/install-deps.sh sets up both. Used by the Linux and Windows LAME builds.
#
#   scripts/fetch-lame-source.sh DIR
#
# Does nothing but print the path when DIR already holds that version. Progress goes to stderr.
set -euo pipefail
dir=$(realpath -m "${1:?usage: fetch-lame-source.sh DIR}")

version=$(dpkg-query -W -f='${Version}' "libmp3lame0:$(dpkg --print-architecture)" 2>/dev/null || true)
stamp="$dir/.fetched"
if [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "lame ${version:-source}" ]; then
  tail -n 1 "$stamp"
  exit 0
fi

rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
source_pkg=lame${version:+=$version}
for attempt in 1 2 3 4; do
  if apt-get source -q "$source_pkg" >"$dir/source.log" 2>&1; then break; fi
  if [ "$attempt" = 4 ]; then
    cat "$dir/source.log" >&2
    echo "apt-get source $source_pkg failed (is a deb-src entry configured?)" >&2
    exit 1
  fi
  sleep $((attempt * 5))
done
srcdir=$(find "$dir" -maxdepth 1 -type d -name 'lame-*' | head -n 1)
[ -n "$srcdir" ] || { echo "apt-get source $source_pkg unpacked no lame-* folder" >&2; exit 1; }

# Debian's patches touch configure.in and Makefile.am; the shipped configure and Makefile.in are
# used as they are, so make must not try to regenerate them with autotools this machine lacks.
touch "$srcdir/aclocal.m4" "$srcdir/configure" "$srcdir/config.h.in"
find "$srcdir" -name Makefile.in -exec touch {} +

printf 'lame %s\n%s\n' "${version:-source}" "$srcdir" >"$stamp"
echo "$srcdir"
