#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds libmp3lame for i686-w64-mingw32 as a static library, without the frontend, from Debian's
# own source package of the same suite (needs a deb-src entry: scripts/install-deps.sh adds one).
#
#   windows/build-lame.sh [PREFIX [LAME_SOURCE]]     default PREFIX: build/lame-i686/prefix
#
# LAME_SOURCE: a LAME source tree to build instead of the fetched one, e.g. a changed copy of the
# tree in the release archive's LAME-source.tar.gz, to relink the DLL with (always rebuilt).
#
# Installs PREFIX/include/lame/lame.h, PREFIX/lib/libmp3lame.a, PREFIX/lib/pkgconfig/lame.pc and,
# for the release archive, what goes with a DLL that carries LAME, all from the source built:
# PREFIX/share/lame/COPYING (the licence), copyright (Debian's record of the copyright holders,
# when the tree has one) and source.tar.gz (the tree itself, as built).
# Does nothing when PREFIX already holds a build of the same fetched source version and flags.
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
# The hardening flags of the project's release builds (cmake/hardening-cflags) too: they leave the
# MP3 bytes as they are (windows/test.sh compares them with the Linux build's).
cflags="-O3 -msse -msse2 -mfpmath=sse -ffp-contract=off -flto=auto -g0 $(cat "$root/cmake/hardening-cflags")"

version=$(dpkg-query -W -f='${Version}' "libmp3lame0:$(dpkg --print-architecture)" 2>/dev/null || true)
stamp="$prefix/.built-from"
if [ -n "${2:-}" ]; then
  source=$(realpath "$2")
  [ -f "$source/libmp3lame/lame.c" ] || { echo "build-lame.sh: $2 is no LAME source tree" >&2; exit 1; }
  version="custom"
  want="lame $source (not the fetched source) $cflags"
else
  # Rebuilt when the checked source (its .dsc's SHA-256 sum) or the flags change.
  want="$("$root/scripts/fetch-lame-source.sh") $cflags"
  if [ -f "$prefix/lib/libmp3lame.a" ] && [ -f "$prefix/share/lame/source.tar.gz" ] && [ -f "$stamp" ] &&
    [ "$(cat "$stamp")" = "$want" ]; then
    echo "libmp3lame for $host already built in $prefix"
    exit 0
  fi
fi
rm -rf "$work/src" "$prefix"
mkdir -p "$prefix"
# The same version as the Linux build's libmp3lame, so both encode the same bytes, unpacked afresh
# from the checked cache; it stays as unpacked for the source archive, the build runs in a copy.
[ -n "${2:-}" ] || source=$("$root/scripts/fetch-lame-source.sh" "$work/fetched")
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

# The library's licence, copyright notice and source travel with the release archive (LGPL: the
# DLL links it statically), taken from the tree built, never from this machine's own files.
mkdir -p "$prefix/share/lame"
cp "$source/COPYING" "$prefix/share/lame/COPYING"
rm -f "$prefix/share/lame/copyright"
[ -f "$source/debian/copyright" ] && cp "$source/debian/copyright" "$prefix/share/lame/copyright"
tar -C "$(dirname "$source")" --sort=name --owner=0 --group=0 --numeric-owner -cf - "$(basename "$source")" |
  gzip -9n >"$prefix/share/lame/source.tar.gz"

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
rm -rf "$work/fetched"
echo "$want" >"$stamp"
echo "libmp3lame for $host installed in $prefix"
