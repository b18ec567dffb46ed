#!/usr/bin/env bash
# Builds the 32-bit Windows DLL (static libmp3lame from Debian's source, MinGW-w64 cross build),
# checks its export table, imports, command-table resource and DllMain, then runs it under Wine in
# a fresh private prefix: the command table and exports through windows/testhost.exe, WAVTOMP3
# against the Linux build's output, and a recording through Wine's PulseAudio driver.
#
# Exits non-zero only when a deterministic check fails. Wine's waveform recorder is fragile, so the
# recording test is retried and its outcome reported without failing the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

stage() { printf '\n---- %s ----\n' "$*"; }

stage "static libmp3lame for i686-w64-mingw32"
windows/build-lame.sh "$root/build/lame-i686/prefix"

stage "cross build (preset windows)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
dll=$root/build/windows/module/audiocmd.dll

stage "export table, imports, resource, DllMain"
python3 windows/check_dll.py "$dll" module/command_table.h
