#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package with CPack (preset package), checks what it declares and holds, runs
# lintian (an error or a warning fails the run) and checks the binaries' hardening and that they
# hold no path of the build, installs it on this machine with dpkg -i, uses the installed cmdhost as
# a user would (--version, --list with no module named, the man page, a conversion, and a recording
# from a private PulseAudio server playing a 440 Hz tone), and removes the package again (also when
# a check fails).
#
#   scripts/package-test.sh                     builds in build/package
#   JOBS=N scripts/package-test.sh              build with N jobs (default: one per CPU)
#
# dpkg needs root: run as root or with sudo at hand. A package named audiocmd that is already
# installed is left alone and the script stops, rather than replace it and then remove it.
# Concurrent runs take turns (flock on /tmp/audiocmd-package.lock).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/package

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
stage() { printf '\n---- %s ----\n' "$*"; }
failures=0
check() { # check WHAT COMMAND...: COMMAND succeeds
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

stage "build and pack (preset package: prefix /usr, the distribution's libmp3lame0)"
cmake --preset package >/dev/null
cmake --build --preset package -j "${JOBS:-$(nproc)}"
rm -f "$build"/audiocmd_*.deb
cpack --preset package >"$build/cpack.log" || { cat "$build/cpack.log"; exit 1; }
deb=$(ls "$build"/audiocmd_*.deb)
version=$(sed -n 's/^#define AUDIOCMD_VERSION "\(.*\)"$/\1/p' "$build/generated/host/version.h")
multiarch=$(gcc -print-multiarch)
module=usr/lib/$multiarch/audiocmd/libaudiocmd.so
echo "$deb"

stage "what the package declares and holds"
field() { dpkg-deb -f "$deb" "$1"; }
dpkg-deb -I "$deb" | sed -n '/^ Package:/,$p'
check "Package audiocmd, Version $version-<revision>" grep -qxE "audiocmd ${version//./\\.}-[0-9]+" <<<"$(field Package) $(field Version)"
check "Architecture $(dpkg --print-architecture)" test "$(field Architecture)" = "$(dpkg --print-architecture)"
for dependency in libc6 libasound2 libffi8 libmp3lame0; do
  check "Depends on $dependency (from dpkg-shlibdeps)" grep -qE "(^|, )$dependency( |,|$)" <<<"$(field Depends)"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/cmdhost "./$module" ./usr/share/man/man1/cmdhost.1.gz ./usr/share/doc/audiocmd/README.md \
  ./usr/share/doc/audiocmd/docs/host.md ./usr/share/doc/audiocmd/copyright \
  ./usr/share/doc/audiocmd/changelog.Debian.gz ./usr/share/doc/audiocmd/CHANGELOG.md ./usr/include/audiocmd.h \
  "./$(dirname "$(dirname "$module")")/pkgconfig/audiocmd.pc" ./usr/share/doc/audiocmd/examples/record_and_convert.c; do
  check "holds $f" grep -qxF "$f" <<<"$contents"
done
check "holds no copy of LAME's terms (the module links the distribution's libmp3lame0)" \
  test -z "$(grep -i lame <<<"$contents" | grep -v '/docs/')"

unpacked=$build/unpacked
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
needed() { readelf -dW "$unpacked/$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
check "the module needs libmp3lame.so.0" grep -qxF libmp3lame.so.0 <<<"$(needed "$module")"
check "copyright is machine-readable (DEP-5) with the project's terms" \
  grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$unpacked/usr/share/doc/audiocmd/copyright"
check "changelog.Debian's entry is version $(field Version)" \
  test "$(zcat "$unpacked/usr/share/doc/audiocmd/changelog.Debian.gz" | head -n 1 | sed 's/^audiocmd (\([^)]*\)).*/\1/')" = "$(field Version)"

# Hardening of each binary: full RELRO (a GNU_RELRO segment and BIND_NOW), stack protector and
# fortified C library calls (their checking entry points imported), and cmdhost a PIE.
for f in usr/bin/cmdhost "$module"; do
  dynamic=$(readelf -dW "$unpacked/$f")
  imports=$(readelf --dyn-syms -W "$unpacked/$f" | awk '$7 == "UND" {print $8}')
  check "$f: RELRO" grep -q GNU_RELRO <<<"$(readelf -lW "$unpacked/$f")"
  check "$f: BIND_NOW" grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic"
  check "$f: stack protector (__stack_chk_fail)" grep -q '^__stack_chk_fail' <<<"$imports"
  check "$f: _FORTIFY_SOURCE (__*_chk calls)" grep -qE '^__[a-z]+_chk(@|$)' <<<"$imports"
  # No path of the source or build tree: an installed binary must not look there.
  check "$f: strings finds no path of the build ($root)" test -z "$(strings -a "$unpacked/$f" | grep -F "$root")"
done
check "usr/bin/cmdhost: PIE" grep -q 'DYN (Position-Independent Executable' <<<"$(readelf -hW "$unpacked/usr/bin/cmdhost")"

stage "lintian"
# --fail-on: an error or a warning fails the run; the package's own override (cmake/lintian-overrides)
# is the only tag it silences.
check "lintian: no error, no warning" lintian --fail-on error,warning --display-info "$deb"

exec 9>/tmp/audiocmd-package.lock
flock 9
if dpkg-query -W -f='${Status}' audiocmd 2>/dev/null | grep -q 'ok installed'; then
  echo "package-test: a package audiocmd is already installed on this machine; remove it first" \
    "(dpkg -r audiocmd): this test installs its own and removes it afterwards" >&2
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
audio=
installed=
cleanup() {
  [ -n "$audio" ] && "$root/scripts/audio-server.sh" stop "$audio" >/dev/null 2>&1
  [ -n "$installed" ] && as_root dpkg -r audiocmd >/dev/null
  rm -rf "$tmp"
  return 0
}
trap cleanup EXIT

stage "dpkg -i"
as_root dpkg -i "$deb"
installed=1
cd "$tmp"  # the installed runner must need nothing from the source tree
# The system's own PATH, so that a cmdhost installed by hand in /usr/local or ~/.local is not taken.
PATH=/usr/bin:/bin:/usr/sbin:/sbin

stage "the installed cmdhost"
check "cmdhost on PATH is /usr/bin/cmdhost" test "$(command -v cmdhost)" = /usr/bin/cmdhost
out=$(cmdhost --version 2>&1) || true
echo "$out"
check "cmdhost --version prints $version" grep -qF "$version" <<<"$out"
out=$(cmdhost --list 2>&1) || true
echo "$out"
check "cmdhost --list (no module named) lists the installed module's four commands" \
  test "$(grep -cE '^10[1-4] +(RECORDINIT|STARTRECORD|STOPANDSAVE|WAVTOMP3) ' <<<"$out")" = 4
check "man finds the installed page" test "$(man -w cmdhost 2>/dev/null)" = /usr/share/man/man1/cmdhost.1.gz
check "the page renders without warnings" test -z "$(man -l /usr/share/man/man1/cmdhost.1.gz 2>&1 >/dev/null)"
check "pkg-config gives the installed header's folder and module" \
  test "$(pkg-config --variable=includedir audiocmd) $(pkg-config --variable=module audiocmd)" = "/usr/include /$module"

sox -n -r 44100 -c 2 -b 16 tone.wav synth 2 sine 440
check "WAVTOMP3 through the installed module" cmdhost -c 'WAVTOMP3 "tone.wav", "tone.mp3"'
check "tone.mp3 is an MP3 stream" \
  test "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 tone.mp3 2>&1)" = mp3

if audio_pid=$("$root/scripts/audio-server.sh" start "$tmp/audio" $$ 2>"$tmp/audio.log"); then
  audio=$tmp/audio
  echo "private PulseAudio server, PID $audio_pid"
  check "a 1 s recording through the installed module" env PULSE_SERVER="unix:$audio/run/native" \
    cmdhost -c 'RECORDINIT 2, 44100, 16' -c STARTRECORD -c 'WAIT 1000' -c 'STOPANDSAVE "take.wav"'
  seconds=$(soxi -D take.wav 2>/dev/null || echo 0)
  check "take.wav holds about a second (${seconds} s)" awk -v s="$seconds" 'BEGIN { exit !(s >= 0.9 && s <= 1.5) }'
else
  cat "$tmp/audio.log"
  check "private PulseAudio server started" false
fi

stage "dpkg -r"
cd "$root"
[ -n "$audio" ] && "$root/scripts/audio-server.sh" stop "$audio" >/dev/null 2>&1
audio=
as_root dpkg -r audiocmd
installed=
check "/usr/bin/cmdhost is gone" test ! -e /usr/bin/cmdhost
check "/usr/lib/$multiarch/audiocmd is gone" test ! -e "/usr/lib/$multiarch/audiocmd"

if [ "$failures" -ne 0 ]; then
  echo "package-test: $failures check(s) FAILED"
  exit 1
fi
echo "package-test: all checks passed"
