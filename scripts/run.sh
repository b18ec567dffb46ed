#!/usr/bin/env bash
# The main job: install what is needed, build, record a few seconds from the audio input and
# convert the recording to MP3 (scripts/demo-record.sh: it uses a private test source when the
# machine has no audio input).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset ci
cmake --build --preset ci -j "$(nproc)"
build/ci/host/cmdhost --list build/ci/module/libaudiocmd.so
bash scripts/demo-record.sh build/ci build/demo 5
