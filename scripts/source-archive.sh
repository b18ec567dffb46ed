#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packs the project's source as it stands in this checkout into a .tar.gz whose files lie under
# NAME/: the files git tracks (with their contents in the working tree, so the archive holds what
# was built), or, outside a git checkout (e.g. an unpacked source archive), every file but build/.
# The same files give the same bytes: sorted names, owner 0, the time of the last commit (or
# $SOURCE_DATE_EPOCH), gzip without name or time stamp.
#
#   scripts/source-archive.sh OUT.tar.gz NAME
set -euo pipefail
out=$(realpath -m "${1:?usage: source-archive.sh OUT.tar.gz NAME}")
name=${2:?usage: source-archive.sh OUT.tar.gz NAME}
cd "$(dirname "$0")/.."

if git rev-parse --show-toplevel >/dev/null 2>&1 && [ "$(git rev-parse --show-toplevel)" = "$PWD" ]; then
  list() { git ls-files -z --cached | xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh; }
  epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
else
  list() { find . -path ./build -prune -o \( -type f -o -type l \) -printf '%P\0'; }
  epoch=${SOURCE_DATE_EPOCH:-0}
fi
mkdir -p "$(dirname "$out")"
list | tar --null -T - --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  --transform="s,^,$name/,S" --format=gnu -cf - | gzip -9n >"$out.tmp"
mv "$out.tmp" "$out"
