#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What `cmake --install` puts where, and how cmdhost finds the module when none is named: installed,
# installed and then moved to another prefix, from the build tree, through $AUDIOCMD_MODULE, and
# not at all. Each case runs the real cmdhost on the real module. Also what a host author gets:
# the installed documentation's links and export names, and the example host built from the
# installed header through pkg-config, recording from a private audio server with the installed
# module.
#
#   install_test.sh BUILD_DIR BUILD_CMDHOST BUILD_MODULE MODULE_INSTALL_DIR CMAKE SOURCE_DIR OWN_LAME SANITIZE
set -uo pipefail
build=$1 build_cmdhost=$2 build_module=$3 module_dir=$4 cmake=$5 source=$6 own_lame=$7 sanitize=$8
tmp=$(mktemp -d "${TMPDIR:-/tmp}/install-test.XXXXXX")
audio=
trap '[ -z "$audio" ] || "$source/scripts/audio-server.sh" stop "$audio"; rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
ok() { echo "ok   $*"; }

# expect WHAT STATUS PATTERN -- COMMAND...: COMMAND exits with STATUS and its stdout+stderr holds
# the extended regular expression PATTERN.
expect() {
  local what=$1 want=$2 pattern=$3
  shift 4
  local out status
  out=$("$@" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ]; then
    fail "$what: exit status $status, expected $want; output: $out"
  elif ! grep -Eq -- "$pattern" <<<"$out"; then
    fail "$what: output does not match /$pattern/: $out"
  else
    ok "$what"
  fi
}

table='104  WAVTOMP3     SS     _Z8wavtomp3PKcS0_'

if ! "$cmake" --install "$build" --prefix "$tmp/prefix" --strip >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  fail "cmake --install --strip"
  exit 1
fi
lame_terms=()
[ "$own_lame" = ON ] && lame_terms=(share/doc/audiocmd/LAME-COPYING share/doc/audiocmd/LAME-copyright)
for f in bin/cmdhost "$module_dir/libaudiocmd.so" share/doc/audiocmd/README.md share/doc/audiocmd/CHANGELOG.md \
  share/doc/audiocmd/docs/host.md share/doc/audiocmd/docs/windows.md share/man/man1/cmdhost.1.gz \
  share/doc/audiocmd/copyright share/doc/audiocmd/changelog.Debian.gz "${lame_terms[@]}" include/audiocmd.h \
  "$(dirname "$module_dir")/pkgconfig/audiocmd.pc" share/doc/audiocmd/examples/record_and_convert.c; do
  [ -f "$tmp/prefix/$f" ] && ok "installed $f" || fail "not installed: $f"
done
[ "$own_lame" != ON ] || grep -q "GNU LIBRARY GENERAL PUBLIC LICENSE" "$tmp/prefix/share/doc/audiocmd/LAME-COPYING" &&
  ok "LAME-COPYING is LAME's licence" || fail "LAME-COPYING does not hold the LGPL"
# The installed binaries hold no path of the source or build tree (the build's cmdhost does). A
# sanitizer build is never installed for use: its reports name the source files.
[ "$sanitize" = ON ] || for f in bin/cmdhost "$module_dir/libaudiocmd.so"; do
  found=$(strings -a "$tmp/prefix/$f" | grep -F -e "$source" -e "$build" | head -n 3)
  [ -z "$found" ] && ok "$f holds no build path" || fail "$f holds a build path: $found"
done
# The man page as man shows it, without a single warning from groff.
warnings=$(zcat "$tmp/prefix/share/man/man1/cmdhost.1.gz" | groff -man -Tutf8 -ww 2>&1 >/dev/null)
[ -z "$warnings" ] && ok "man page renders cleanly" || fail "man page: $warnings"

# Every relative link of the installed Markdown leads to an installed file.
docs=$tmp/prefix/share/doc/audiocmd
broken=$(cd "$docs" && for page in *.md docs/*.md; do
  grep -oE '\]\([^)#]+' "$page" | cut -c3- | grep -vE '^[a-z]+:' | while read -r link; do
    [ -e "$(dirname "$page")/$link" ] || echo "$page -> $link"
  done
done)
[ -z "$broken" ] && ok "the installed documentation's links lead to installed files" || fail "broken links: $broken"

# Every export the installed texts name is one the installed module exports (nm), and the header
# names all seven. A decorated Windows name may appear only as one of the table's; windows/test.sh
# checks those against the DLL.
exports=$(nm -D --defined-only "$tmp/prefix/$module_dir/libaudiocmd.so" | awk '$2 == "T" { print $3 }' | sort)
texts=("$docs"/*.md "$docs"/docs/*.md "$docs"/examples/*.c "$tmp/prefix/include/audiocmd.h")
named=$( (cat "${texts[@]}"; zcat "$tmp/prefix/share/man/man1/cmdhost.1.gz") | grep -oE '_Z[0-9]+[A-Za-z_][A-Za-z0-9_]*' | sort -u)
unknown=$(comm -23 <(echo "$named") <(echo "$exports"))
[ "$(wc -l <<<"$exports")" -eq 7 ] && [ -z "$unknown" ] && ok "the texts name only the module's 7 exports" ||
  fail "exports: $(echo $exports); named but not exported: $unknown"
in_header=$(sed -n '/^#else/,/^#endif/s/^#define AUDIOCMD_EXPORT_[A-Z0-9]* "\(.*\)"$/\1/p' "$tmp/prefix/include/audiocmd.h" | sort)
[ "$in_header" = "$exports" ] && ok "audiocmd.h names the 7 exports" || fail "audiocmd.h names: $(echo $in_header)"

# The example host, built from the installed header through pkg-config as a host author builds it,
# records from a private audio server with the installed module, saves and converts; a save into a
# missing folder fails with ENOENT and the take is saved again in the current folder.
export PKG_CONFIG_PATH=$tmp/prefix/$(dirname "$module_dir")/pkgconfig
sanitizers=()
[ "$sanitize" = ON ] && sanitizers=(-fsanitize=address,undefined)
if cc -std=c11 -Wall -Wextra -Werror "${sanitizers[@]}" $(pkg-config --cflags audiocmd) \
  "$docs/examples/record_and_convert.c" -o "$tmp/example" 2>"$tmp/cc.log"; then
  ok "the example builds from the installed header (pkg-config --cflags audiocmd)"
else
  fail "the example does not build: $(cat "$tmp/cc.log")"
fi
audio=$tmp/audio
if "$source/scripts/audio-server.sh" start "$audio" $$ >/dev/null; then
  mkdir "$tmp/run"
  example_module=$(pkg-config --variable=module audiocmd)
  run_example() {
    (cd "$tmp/run" && env PULSE_SERVER="unix:$audio/run/native" XDG_RUNTIME_DIR="$audio/run" \
      XDG_CONFIG_HOME="$audio/home" "$tmp/example" "$example_module" "$@")
  }
  expect "the example records, saves and converts" 0 '^converted take\.wav to take\.mp3$' -- run_example 2 take.wav take.mp3
  length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$tmp/run/take.mp3" 2>&1)
  awk -v l="$length" 'BEGIN { exit !(l > 1.9 && l < 2.5) }' && ok "take.mp3 holds the 2 s recorded" ||
    fail "take.mp3: ffprobe gives '$length'"
  expect "a failed save keeps the take for a second one" 0 \
    '^STOPANDSAVE failed: No such file or directory \(2\)$' -- \
    run_example 1 nowhere/again.wav again.mp3
  [ -f "$tmp/run/again.wav" ] && [ -f "$tmp/run/again.mp3" ] && ok "the second save and its MP3 are there" ||
    fail "again.wav or again.mp3 missing: $(ls "$tmp/run")"
else
  fail "the private audio server did not start (scripts/audio-server.sh)"
fi

# Installed, and the same prefix moved elsewhere: the module is found relative to cmdhost.
expect "installed cmdhost --list finds the installed module" 0 "$table" -- "$tmp/prefix/bin/cmdhost" --list
mv "$tmp/prefix" "$tmp/moved"
installed=$tmp/moved/bin/cmdhost
expect "moved prefix: cmdhost --list finds the moved module" 0 "$table" -- "$installed" --list

# A real conversion through the installed runner and module, the script given as the lone argument.
sox -n -r 44100 -c 2 -b 16 "$tmp/tone.wav" synth 1 sine 440 2>/dev/null
printf 'WAVTOMP3 "%s", "%s"\nPRINT "converted"\n' "$tmp/tone.wav" "$tmp/tone.mp3" >"$tmp/job.bas"
expect "installed cmdhost runs a script with the installed module" 0 '^converted$' -- "$installed" "$tmp/job.bas"
codec=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$tmp/tone.mp3" 2>&1)
[ "$codec" = mp3 ] && ok "the installed module wrote an MP3 file" || fail "tone.mp3: ffprobe says '$codec'"

# A script from a pipe is read whole: telling it from a module takes none of its bytes.
expect "a script from a pipe as the lone argument" 0 '^from a pipe$' -- "$installed" <(printf 'PRINT "from a pipe"\n')

# A lone argument that names a module is the module, even when it is missing.
expect "a lone *.so argument is the module" 3 'missing\.so' -- "$installed" "$tmp/missing.so"

# The build tree's cmdhost uses the build's module.
expect "build tree cmdhost --list finds the build's module" 0 "$table" -- "$build_cmdhost" --list

# $AUDIOCMD_MODULE comes first, taken as it stands.
expect "AUDIOCMD_MODULE names the module" 3 'nowhere\.so' -- env AUDIOCMD_MODULE="$tmp/nowhere.so" "$installed" --list

# A cmdhost with no module beside it says what it looked for and how to name one.
mkdir "$tmp/alone"
cp "$build_cmdhost" "$tmp/alone/cmdhost"
expect "cmdhost alone: no module found" 2 "no module given.*$tmp/$module_dir/libaudiocmd.so.*AUDIOCMD_MODULE" -- "$tmp/alone/cmdhost" --list
expect "cmdhost alone with AUDIOCMD_MODULE" 0 "$table" -- env AUDIOCMD_MODULE="$build_module" "$tmp/alone/cmdhost" --list

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
