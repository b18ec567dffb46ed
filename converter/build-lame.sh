#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the two encoder builds that the Linux module carries, from Debian's own lame source (the
# same version as the distribution's libmp3lame0, so the MP3 bytes are the same):
#
#   OUT/lame_generic.o   any x86-64 CPU (SSE2)
#   OUT/lame_v3.o        x86-64-v3 CPUs (AVX2, FMA, BMI2)
#   OUT/COPYING, OUT/copyright   LAME's licence and copyright notice, from the same source
#
# Each is the whole library, link-time optimised into one relocatable object. Its API symbols are
# renamed lame_*, id3tag_*, ... -> audiocmd_<build>_lame_*, ... and every other symbol is made
# local, so both builds live side by side in one module; converter/lame_backend.cpp picks one.
#
#   converter/build-lame.sh OUT [SOURCE_CACHE]     SOURCE_CACHE: scripts/fetch-lame-source.sh's
#
# -ffp-contract=off keeps the compiler from fusing a multiply and an add into one FMA instruction,
# which rounds once instead of twice and so changes the MP3 bytes. Nothing is done when OUT holds
# objects built from the same checked source (its .dsc's SHA-256 sum) with the same compiler and
# flags; else the source is unpacked afresh from the checked cache. LAME_EXTRA_CFLAGS (a CMake list,
# e.g. the build's hardening flags) is added to both builds' flags.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "${1:?usage: build-lame.sh OUT [SOURCE_CACHE]}")
# clang: in paired runs its builds take 2-5 % less CPU than gcc's (docs/converter.md), with the same
# MP3 bytes. The flags below are clang's, whatever compiler builds the rest.
cc=clang

extra=${LAME_EXTRA_CFLAGS:-}
common="-O3 -ffp-contract=off -fPIC -fno-semantic-interposition -g0 ${extra//;/ }"
declare -A flags=(
  [generic]="$common -march=x86-64 -mtune=generic -flto"
  [v3]="$common -march=x86-64-v3 -mtune=generic -flto"
)

mkdir -p "$out"
fetch=("$here/../scripts/fetch-lame-source.sh" ${2:+--cache "$2"})
source_key=$("${fetch[@]}")
want=$(printf '%s\n' "$source_key" "$($cc --version | head -n 1)" "${flags[generic]}" "${flags[v3]}" |
  cat - "$0" | sha256sum | cut -d' ' -f1)
if [ -f "$out/lame_generic.o" ] && [ -f "$out/lame_v3.o" ] && [ -f "$out/COPYING" ] && [ -f "$out/copyright" ] &&
  [ "$(cat "$out/.built" 2>/dev/null)" = "$want" ]; then
  exit 0
fi
rm -f "$out/.built"
srcdir=$("${fetch[@]}" "$out/source")
# LAME's terms go with a module that carries it (cmake/install.cmake): the licence and Debian's
# record of the copyright holders, both from the source the objects are built from.
cp "$srcdir/COPYING" "$out/COPYING"
cp "$srcdir/debian/copyright" "$out/copyright"

# The public API, from the library's own export list: these keep global scope under a new name.
api="$out/api.syms"
grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$srcdir/include/libmp3lame.sym" >"$api"

for build in generic v3; do
  work="$out/$build"
  rm -rf "$work"
  cp -a "$srcdir" "$work"
  (
    cd "$work"
    # Without CFLAGS, configure compiles without optimisation.
    CC=$cc CFLAGS="${flags[$build]}" ./configure --enable-static --disable-shared --with-pic \
      --disable-frontend --disable-decoder --disable-rpath --disable-gtktest >configure.log 2>&1 ||
      { tail -n 30 configure.log >&2; exit 1; }
    make -j"${LAME_JOBS:-4}" ACLOCAL=: AUTOMAKE=: AUTOCONF=: AUTOHEADER=: -C libmp3lame >make.log 2>&1 ||
      { tail -n 30 make.log >&2; exit 1; }
  )
  # One relocatable object of real machine code (not LTO bitcode: lld's relocatable link runs the
  # link-time optimisation), so objcopy can rename in it.
  $cc ${flags[$build]} -r -nostdlib -fuse-ld=lld -o "$work/whole.o" \
    -Wl,--whole-archive "$work/libmp3lame/.libs/libmp3lame.a"
  sed "s/.*/& audiocmd_${build}_&/" "$api" >"$work/rename.map"
  sed "s/^/audiocmd_${build}_/" "$api" >"$work/keep.syms"  # objcopy matches the new names
  objcopy --redefine-syms="$work/rename.map" --keep-global-symbols="$work/keep.syms" "$work/whole.o" \
    "$out/lame_$build.o.tmp"
  mv "$out/lame_$build.o.tmp" "$out/lame_$build.o"
  rm -rf "$work"
done
rm -rf "$out/source"
echo "$want" >"$out/.built"
