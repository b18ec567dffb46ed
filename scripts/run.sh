#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: install what it needs (scripts/install-deps.sh --run: no Wine, MinGW or test tools),
# build the module and cmdhost (release build in build/run, without tests and benchmarks), record a
# few seconds from the audio input and convert the recording to MP3 (scripts/demo-record.sh: it
# uses a private test source when the machine has no audio input).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --run --check || bash scripts/install-deps.sh --run
cmake --preset ci -B build/run -DAUDIOCMD_BUILD_TESTS=OFF -DAUDIOCMD_BUILD_BENCH=OFF
cmake --build build/run -j "$(nproc)"
build/run/host/cmdhost --list build/run/module/libaudiocmd.so
bash scripts/demo-record.sh  # build/run, into build/demo, 5 s
