#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a tracked source, build or script file does not name its licence in its first lines
# (an "SPDX-License-Identifier:" line within the first three, after a shebang where there is one).
set -euo pipefail
cd "$(dirname "$0")/.."
failed=0
while IFS= read -r -d '' file; do
  if ! head -n 3 "$file" | grep -q 'SPDX-License-Identifier:'; then
    echo "$file: no SPDX-License-Identifier line at the top" >&2
    failed=1
  fi
done < <(git ls-files -z -- '*.cpp' '*.c' '*.h' '*.sh' '*.py' '*.cmake' '*.in' '*.map' '*.def' \
  'CMakeLists.txt' '*/CMakeLists.txt' '.ci/run')
exit "$failed"
