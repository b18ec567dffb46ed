#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Records a few seconds from the default audio input through cmdhost and the module, converts the
# recording to MP3 with WAVTOMP3, and prints where the files are and what they hold.
#
#   scripts/demo-record.sh [BUILD_DIR [OUT_DIR [SECONDS]]]     (defaults: build/run build/demo 5)
#
# build/run is the build scripts/run.sh makes.
#
# With no audio server and no capture card (a CI machine, a container), it says so and records
# from the project's test source instead: a private PulseAudio server (scripts/audio-server.sh)
# whose default source is a 440 Hz sine. It stops that server, by PID, when it is done.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/run}
out=${2:-build/demo}
seconds=${3:-5}
cmdhost="$build/host/cmdhost"
module="$build/module/libaudiocmd.so"
for f in "$cmdhost" "$module"; do
  [ -e "$f" ] || { echo "demo: $f is missing; build it first (scripts/run.sh builds build/run)" >&2; exit 1; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
wav="$out/recording.wav"
mp3="$out/recording.mp3"

server_dir=""
cleanup() { [ -n "$server_dir" ] && scripts/audio-server.sh stop "$server_dir"; [ -n "$server_dir" ] && rm -rf "$server_dir"; true; }
trap cleanup EXIT

has_input() {
  # An audio server that answers (the ALSA "default" then goes through it), or a capture card.
  # The probe must not start a server of its own (client autospawn).
  local conf
  conf=$(mktemp "${TMPDIR:-/tmp}/audiocmd-client-XXXXXX.conf")
  echo "autospawn = no" >"$conf"
  if command -v pactl >/dev/null && PULSE_CLIENTCONFIG="$conf" timeout 5 pactl info >/dev/null 2>&1; then
    rm -f "$conf"
    return 0
  fi
  rm -f "$conf"
  arecord -l 2>/dev/null | grep -q '^card '
}

if has_input; then
  echo "Recording ${seconds} s from the default audio input."
else
  echo "No audio server and no capture device on this machine: recording from the project's test"
  echo "source instead, a private PulseAudio server playing a 440 Hz sine (scripts/audio-server.sh)."
  echo "Same thing by hand:  scripts/audio-server.sh start DIR;  PULSE_SERVER=unix:DIR/run/native \\"
  echo "  $cmdhost $module SCRIPT;  scripts/audio-server.sh stop DIR"
  server_dir=$(mktemp -d "${TMPDIR:-/tmp}/audiocmd-demo-XXXXXX")
  scripts/audio-server.sh start "$server_dir" $$ >/dev/null
  export PULSE_SERVER="unix:$server_dir/run/native"
fi

rm -f "$wav" "$mp3"
"$cmdhost" "$module" - <<SCRIPT
RECORDINIT 2, 44100, 16
STARTRECORD
WAIT $((seconds * 1000))
STOPANDSAVE "$wav"
WAVTOMP3 "$wav", "$mp3"
SCRIPT

describe() {
  ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,bits_per_sample,bit_rate:format=duration,size \
    -of default=noprint_wrappers=1 "$1" | tr '\n' ' '
  echo
}
echo "WAV: $wav"
echo "     $(describe "$wav")"
echo "MP3: $mp3"
echo "     $(describe "$mp3")"
