#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds libmp3lame for i686-w64-mingw32 as a static library, without the frontend, from Debian's
# own source package of the same suite (needs a deb-src entry: scripts/install-deps.sh adds one).
#
#   windows/build-lame.sh [PREFIX]     default PREFIX: build/lame-i686/prefix
#
# Installs PREFIX/include/lame/lame.h, PREFIX/lib/libmp3lame.a, PREFIX/lib/pkgconfig/lame.pc and
# the library's licence, PREFIX/share/lame/COPYING.
# Does nothing when PREFIX already holds a build of the same source version and flags.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
prefix=$(realpath -m "${1:-$root/build/lame-i686/prefix}")
work=$(dirname "$prefix")
host=i686-w64-mingw32

# SSE2 floating point matches the x86-64 build's arithmetic, so both builds quantise the same way,
# and runs on any SSE2 CPU. -ffp-contract=off: no fused multiply-adds, which would change the
# bytes. The library is link-time optimised as a whole into one object (below), so the DLL's own
# link needs no LTO.
cflags="-O3 -msse -msse2 -mfpmath=sse -ffp-contract=off -flto=auto -g0"

version=$(dpkg-query -W -f='${Version}' "libmp3lame0:$(dpkg --print-architecture)" 2>/dev/null || true)
stamp="$prefix/.built-from"
want="lame ${version:-source} $cflags"
if [ -f "$prefix/lib/libmp3lame.a" ] && [ -f "$prefix/share/lame/COPYING" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "libmp3lame for $host already built in $prefix"
  exit 0
fi

# The same version as the Linux build's libmp3lame, so both encode the same bytes.
source=$("$root/scripts/fetch-lame-source.sh")
rm -rf "$work/src" "$prefix"
mkdir -p "$prefix"
cp -a "$source" "$work/src"
cd "$work/src"

CFLAGS="$cflags" \
  ./configure --host=$host --prefix="$prefix" \
  --enable-static --disable-shared --disable-frontend --disable-decoder \
  --disable-nasm --disable-rpath --disable-gtktest >"$work/configure.log" 2>&1 ||
  { tail -n 30 "$work/configure.log"; exit 1; }
make -j"$(nproc)" ACLOCAL=: AUTOMAKE=: AUTOCONF=: AUTOHEADER=: -C libmp3lame >"$work/make.log" 2>&1 ||
  { tail -n 30 "$work/make.log"; exit 1; }
make ACLOCAL=: AUTOMAKE=: AUTOCONF=: AUTOHEADER=: -C libmp3lame install >>"$work/make.log" 2>&1
# The whole library as one relocatable object of machine code, in place of the archive of LTO
# objects: optimised across its files, linkable without LTO.
$host-gcc $cflags -r -nostdlib -flinker-output=nolto-rel -o "$work/lame.o" \
  -Wl,--whole-archive "$prefix/lib/libmp3lame.a"
rm -f "$prefix/lib/libmp3lame.a" "$prefix/lib/libmp3lame.la"
$host-ar rcs "$prefix/lib/libmp3lame.a" "$work/lame.o"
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
echo "$want" >"$stamp"
echo "libmp3lame for $host installed in $prefix"
