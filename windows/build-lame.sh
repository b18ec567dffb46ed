#!/usr/bin/env bash
# Builds libmp3lame for i686-w64-mingw32 as a static library, without the frontend, from Debian's
# own source package of the same suite (needs a deb-src entry: scripts/install-deps.sh adds one).
#
#   windows/build-lame.sh [PREFIX]     default PREFIX: build/lame-i686/prefix
#
# Installs PREFIX/include/lame/lame.h, PREFIX/lib/libmp3lame.a, PREFIX/lib/pkgconfig/lame.pc and
# the library's licence, PREFIX/share/lame/COPYING.
# Does nothing when PREFIX already holds a build of the same source version.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
prefix=$(realpath -m "${1:-$root/build/lame-i686/prefix}")
work=$(dirname "$prefix")
host=i686-w64-mingw32

version=$(dpkg-query -W -f='${Version}' "libmp3lame0:$(dpkg --print-architecture)" 2>/dev/null || true)
stamp="$prefix/.built-from"
if [ -f "$prefix/lib/libmp3lame.a" ] && [ -f "$prefix/share/lame/COPYING" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "lame ${version:-source}" ]; then
  echo "libmp3lame for $host already built in $prefix"
  exit 0
fi

rm -rf "$work/src" "$prefix"
mkdir -p "$work/src" "$prefix"
cd "$work/src"
# The same version as the Linux build's libmp3lame, so both encode the same bytes.
source_pkg=lame${version:+=$version}
fetched=
for attempt in 1 2 3; do
  if apt-get source -q "$source_pkg" >"$work/source.log" 2>&1; then fetched=1; break; fi
  sleep $((attempt * 5))
done
if [ -z "$fetched" ]; then
  cat "$work/source.log" >&2
  echo "apt-get source $source_pkg failed (is a deb-src entry configured?)" >&2
  exit 1
fi
srcdir=$(find . -maxdepth 1 -type d -name 'lame-*' | head -n 1)
cd "$srcdir"

# Debian's patches touch configure.in and Makefile.am; the shipped configure and Makefile.in are
# used as they are, so make must not try to regenerate them with autotools this machine lacks.
touch aclocal.m4
touch configure
find . -name Makefile.in -exec touch {} +
touch config.h.in

# Debian builds with its own CFLAGS (-O2, no -ffast-math); SSE2 floating point matches the x86-64
# build's arithmetic, so both builds quantise the same way.
CFLAGS="-O2 -msse -msse2 -mfpmath=sse" \
  ./configure --host=$host --prefix="$prefix" \
  --enable-static --disable-shared --disable-frontend --disable-decoder \
  --disable-nasm --disable-rpath --disable-gtktest >"$work/configure.log" 2>&1 ||
  { tail -n 30 "$work/configure.log"; exit 1; }
make -j"$(nproc)" ACLOCAL=: AUTOMAKE=: AUTOCONF=: AUTOHEADER=: -C libmp3lame >"$work/make.log" 2>&1 ||
  { tail -n 30 "$work/make.log"; exit 1; }
make ACLOCAL=: AUTOMAKE=: AUTOCONF=: AUTOHEADER=: -C libmp3lame install >>"$work/make.log" 2>&1
make ACLOCAL=: AUTOMAKE=: AUTOCONF=: AUTOHEADER=: -C include install >>"$work/make.log" 2>&1

# The library's licence travels with the release archive (LGPL: the DLL links it statically).
mkdir -p "$prefix/share/lame"
cp COPYING "$prefix/share/lame/COPYING"

mkdir -p "$prefix/lib/pkgconfig"
cat >"$prefix/lib/pkgconfig/lame.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: lame
Description: MP3 encoder library (static, $host)
Version: ${version:-unknown}
Libs: -L\${libdir} -lmp3lame
Cflags: -I\${includedir}
PC
ln -sf lame.pc "$prefix/lib/pkgconfig/mp3lame.pc"
echo "lame ${version:-source}" >"$stamp"
echo "libmp3lame for $host installed in $prefix"
