#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the 32-bit Windows DLL (static libmp3lame from Debian's source, MinGW-w64 cross build),
# checks its export table, imports, command-table resource and DllMain, packs the release archive
# and checks the export names its texts give, then runs the DLL as shipped under Wine in a fresh
# private prefix: the command table and exports through windows/testhost.exe, WAVTOMP3 against the
# Linux build's output, a recording through Wine's PulseAudio driver, and the example host of
# examples/.
#
# Exits non-zero when a check fails. Each recording case runs once: a case that fails is a fault,
# on a loaded machine too.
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
python3 windows/check_dll.py "$dll" common/commands.h

stage "release archive"
cmake --build --preset windows --target release_archive
archive=$(ls "$root"/build/windows/audiocmd-*-win32.zip)
release=$root/build/windows/release-check
rm -rf "$release"
mkdir -p "$release"
python3 - "$archive" "$release" <<'PY'
import glob, io, os, re, subprocess, sys, tarfile, zipfile
archive, folder = sys.argv[1], sys.argv[2]
z = zipfile.ZipFile(archive)
names = sorted(z.namelist())
version = re.search(r"project\(\w+ VERSION ([0-9.]+)", open("CMakeLists.txt").read()).group(1)
source = f"audiocmd-{version}-source.tar.gz"
want = sorted(["audiocmd.dll", "README.txt", "LICENSE.txt", "audiocmd.h", "record_and_convert.c", source,
               "LAME-COPYING.txt", "LAME-copyright.txt", "LAME-source.tar.gz"])
ok = names == want
print(("ok   " if ok else "FAIL ") + f"{archive} holds {names}")
z.extractall(folder)
# The corresponding source: the project's (what builds the DLL and its LAME), and LAME's tree, whose
# own licence is the LAME-COPYING.txt beside it.
def members(name):
    if name not in names:
        return {}
    with tarfile.open(fileobj=io.BytesIO(z.read(name))) as t:
        return {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}
ours = members(source)
need = [f"audiocmd-{version}/{f}" for f in ("CMakeLists.txt", "LICENSE", "windows/build-lame.sh", "module/exports.cpp")]
missing = [f for f in need if f not in ours]
ok &= not missing
print(("ok   " if not missing else "FAIL ") + f"{source} holds the project's source (missing: {missing})")
lame = members("LAME-source.tar.gz")
copying = [b for n, b in lame.items() if re.fullmatch(r"lame-[^/]+/COPYING", n)]
tree = any(re.fullmatch(r"lame-[^/]+/libmp3lame/lame\.c", n) for n in lame)
same = len(copying) == 1 and "LAME-COPYING.txt" in names and z.read("LAME-COPYING.txt") == copying[0]
ok &= tree and same
print(("ok   " if tree and same else "FAIL ") + "LAME-source.tar.gz holds LAME's tree, its COPYING is LAME-COPYING.txt")
licence = z.read("LICENSE.txt") if "LICENSE.txt" in names else b""
ok &= b"MIT License" in licence
print(("ok   " if b"MIT License" in licence else "FAIL ") + "LICENSE.txt holds the project's MIT licence")
# README.txt: CRLF line ends only (older Notepad shows LF-only text as one line), and the version.
readme = z.read("README.txt") if "README.txt" in names else b""
crlf = readme.count(b"\r\n") > 0 and readme.count(b"\n") == readme.count(b"\r\n") == readme.count(b"\r")
print(("ok   " if crlf else "FAIL ") + "README.txt has CRLF line ends only")
versioned = f"audiocmd {version} for Windows".encode() in readme and b"@PROJECT_" not in readme and b"@AUDIOCMD_" not in readme
print(("ok   " if versioned else "FAIL ") + f"README.txt names version {version}, nothing left unfilled")
# Every decorated name that README.txt, audiocmd.h and the documentation give is one the DLL
# exports (objdump's export table), and README.txt and audiocmd.h give all of them.
dump = subprocess.run(["i686-w64-mingw32-objdump", "-p", os.path.join(folder, "audiocmd.dll")], capture_output=True,
                      text=True, check=True).stdout
exports = set(re.findall(r"^\t\[ *\d+\] (\S+)$", dump.split("[Ordinal/Name Pointer] Table", 1)[-1], re.M))
decorated = re.compile(r"\?[A-Za-z_]\w*@[\w@$?]*")
texts = {"README.txt": readme.decode(errors="replace"), "audiocmd.h": z.read("audiocmd.h").decode() if "audiocmd.h" in names else ""}
for doc in ["README.md", *sorted(glob.glob("docs/*.md"))]:
    texts[doc] = open(doc).read()
named = True
for name, text in texts.items():
    found = set(decorated.findall(text))
    unknown = sorted(found - exports)
    missing = sorted(exports - found) if name in ("README.txt", "audiocmd.h") else []
    good = len(exports) == 7 and not unknown and not missing
    named &= good
    print(("ok   " if good else "FAIL ") + f"{name} names only the DLL's exports (not exported: {unknown}; left out: {missing})")
sys.exit(0 if ok and crlf and versioned and named else 1)
PY
# The Wine tests below run the DLL as shipped.
python3 windows/check_dll.py --stripped "$release/audiocmd.dll" common/commands.h | grep -v '^ok ' 
dll=$release/audiocmd.dll

# ---- Wine ----------------------------------------------------------------------------------------
testhost=$root/build/windows/windows/testhost.exe

# The Linux build of the same sources is the reference for the converter's bytes: scripts/test.sh
# has built it in build/ci; otherwise it is built here in a folder of its own.
linux_host=$root/build/ci/host/cmdhost
linux_module=$root/build/ci/module/libaudiocmd.so
if [ ! -x "$linux_host" ] || [ ! -f "$linux_module" ]; then
  stage "Linux reference build (build/windows-linux)"
  cmake --preset ci -B "$root/build/windows-linux" -DAUDIOCMD_BUILD_TESTS=OFF -DAUDIOCMD_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/build/windows-linux" -j "$jobs" --target cmdhost audiocmd
  linux_host=$root/build/windows-linux/host/cmdhost
  linux_module=$root/build/windows-linux/module/libaudiocmd.so
fi

tmp=$(mktemp -d /tmp/win-test.XXXXXX)
export WINEPREFIX=$tmp/prefix WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko installers (they would need the network), no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
audio=
parec_pid=
cleanup() {
  # This prefix's wineserver only, then the audio processes this script started, by PID.
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  [ -n "$parec_pid" ] && kill "$parec_pid" 2>/dev/null
  [ -n "$audio" ] && scripts/audio-server.sh stop "$audio"
  rm -rf "$tmp"
  return 0
}
trap cleanup EXIT

stage "fresh Wine prefix"
# A first start on a busy machine can be slow; one more try on a clean prefix before giving up.
if ! timeout 300 wineboot -i >"$tmp/wineboot.log" 2>&1; then
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  timeout 300 wineboot -i >"$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log"; exit 1; }
fi
# A crash must end the process, not wait for a debugger.
timeout 60 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1
timeout 60 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1
echo "prefix ready: $WINEPREFIX"

status=0
stage "command table under Wine (LoadString, GetProcAddress)"
mkdir -p "$tmp/table"
python3 windows/wine_tests.py table "$testhost" "$dll" common/commands.h "$tmp/table" || status=1

# testhost --help prints its usage instead of loading a DLL named --help.
help=$(timeout 60 wine "$testhost" --help 2>&1) && grep -q '^usage: testhost MODULE.dll' <<<"$help" &&
  echo "ok   testhost --help prints the usage" || { echo "FAIL testhost --help: $help"; status=1; }

stage "WAVTOMP3 under Wine against the Linux build"
mkdir -p "$tmp/convert"
python3 windows/wine_tests.py convert "$testhost" "$dll" "$tmp/convert" "$linux_host" "$linux_module" || status=1

stage "recording under Wine (PulseAudio driver)"
audio=$tmp/audio
ready=
if scripts/audio-server.sh start "$audio" >/dev/null; then
  ready=1
  export PULSE_SERVER=unix:$audio/run/native
fi
if [ -z "$ready" ]; then
  echo "FAIL recording under Wine: not run (the private PulseAudio server did not start)"
  status=1
else
  # A steady low-latency reader beside Wine keeps the monitor source delivering small fragments,
  # which Wine's recorder needs.
  parec --latency-msec=10 -d tone.monitor >/dev/null 2>&1 &
  parec_pid=$!
  mkdir -p "$tmp/record"
  python3 windows/wine_tests.py record "$testhost" "$dll" "$tmp/record" "$audio/pid" || status=1

  stage "the example host under Wine (record_and_convert.exe)"
  example=$root/build/windows/windows/record_and_convert.exe
  # example_case WHAT PATTERN SECONDS WAV MP3: in a fresh folder the example records SECONDS s with
  # the DLL as shipped, exits 0 with output matching PATTERN, and leaves MP3 holding that length.
  example_case() {
    local what=$1 pattern=$2 seconds=$3 folder out code length
    folder=$tmp/example/$(tr -c 'a-z' _ <<<"$what")
    mkdir -p "$folder"
    out=$(cd "$folder" && timeout -k 5 90 wine "$example" "$dll" "$seconds" "$4" "$5" 2>&1 | tr -d '\r')
    code=$?
    length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$folder/$5" 2>/dev/null)
    if [ "$code" -eq 0 ] && grep -Eq -- "$pattern" <<<"$out" &&
      awk -v l="$length" -v s="$seconds" 'BEGIN { exit !(l > s - 0.1 && l < s + 0.6) }'; then
      echo "ok   UNDER WINE example: $what"
      return 0
    fi
    echo "FAIL UNDER WINE example: $what: exit $code, MP3 of '$length' s; output: $out"
    return 1
  }
  example_case "records, saves and converts" '^converted take\.wav to take\.mp3$' 2 take.wav take.mp3 || status=1
  example_case "a save into a missing folder fails with 2, the take is saved again" \
    '^STOPANDSAVE failed: .*\(2\)$' 1 'nowhere\again.wav' again.mp3 || status=1
fi

if [ "$status" -ne 0 ]; then
  echo "windows/test.sh: FAILED"
  exit 1
fi
echo "windows/test.sh: all checks passed"
