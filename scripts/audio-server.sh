#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A private PulseAudio server for tests and the demo, in a folder of its own: it needs no D-Bus,
# touches nothing else on the machine and is stopped by its PID.
#
#   audio-server.sh start DIR [OWNER_PID]  start a server in DIR (created if needed); prints its PID.
#                                          Sources: "clock" (silent, paces real-time capture) and
#                                          the default "tone.monitor" (440 Hz sine at -6 dBFS).
#                                          With OWNER_PID, the server is also stopped once that
#                                          process has ended (tests that crash leave nothing behind).
#   audio-server.sh stop DIR               stop the server started in DIR
#   audio-server.sh pattern-config DIR RAWFILE
#                                          write DIR/alsa-pattern.conf: with
#                                          ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:DIR/alsa-pattern.conf
#                                          and PULSE_SERVER unset, ALSA's "default" capture PCM
#                                          delivers the bytes of RAWFILE verbatim (zeros after its
#                                          end), paced in real time by the server's clock source.
#
# Clients reach the server with PULSE_SERVER=unix:DIR/run/native.
set -euo pipefail

cmd=${1:?usage: audio-server.sh start|stop|pattern-config DIR ...}
dir=${2:?missing DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# True while process $1 runs (a zombie waiting for its parent to reap it counts as ended).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ -n "$stat" ] && [ "${stat%% *}" != Z ]
}

case "$cmd" in
start)
  owner=${3:-}
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir/run"
  cat >"$dir/test.pa" <<PA
.fail
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/run/native
load-module module-null-source source_name=clock format=s16le rate=44100 channels=2 max_latency_msec=20
load-module module-null-sink sink_name=tone norewinds=1 format=s16le rate=44100 channels=2
load-module module-null-sink sink_name=feed norewinds=1 format=s16le rate=44100 channels=2
set-default-source tone.monitor
set-default-sink feed
load-module module-sine sink=tone frequency=440
PA
  env -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" \
    XDG_CONFIG_HOME="$dir/home" \
    setsid pulseaudio -n -F "$dir/test.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no --log-target="file:$dir/pa.log" </dev/null >/dev/null 2>&1 &
  pid=$!
  echo "$pid" >"$dir/pid"
  for _ in $(seq 1 100); do
    if ! alive "$pid"; then
      echo "audio-server: pulseaudio exited at start; see $dir/pa.log" >&2
      exit 1
    fi
    if PULSE_SERVER="unix:$dir/run/native" pactl info >/dev/null 2>&1; then
      if [ -n "$owner" ]; then
        # Stops the server once the owner has gone, whatever way it ended.
        setsid bash -c 'while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 0.5; done
                        kill "$2" 2>/dev/null || true' watch "$owner" "$pid" </dev/null >/dev/null 2>&1 &
      fi
      echo "$pid"
      exit 0
    fi
    sleep 0.05
  done
  echo "audio-server: no answer from pulseaudio; see $dir/pa.log" >&2
  kill "$pid" 2>/dev/null || true
  exit 1
  ;;
stop)
  [ -f "$dir/pid" ] || exit 0
  pid=$(cat "$dir/pid")
  rm -f "$dir/pid"
  # A private server has nothing to save: a short grace, then SIGKILL (it takes over a second
  # to leave on SIGTERM).
  kill "$pid" 2>/dev/null || exit 0
  for _ in $(seq 1 6); do
    alive "$pid" || exit 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  ;;
pattern-config)
  raw=${3:?missing RAWFILE}
  cat >"$dir/alsa-pattern.conf" <<CONF
pcm.!default {
    type file
    slave.pcm { type pulse  server "unix:$dir/run/native"  device "clock" }
    file "/dev/null"
    infile "$raw"
    format "raw"
}
CONF
  echo "$dir/alsa-pattern.conf"
  ;;
*)
  echo "audio-server: unknown command $cmd" >&2
  exit 2
  ;;
esac
