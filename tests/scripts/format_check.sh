#!/usr/bin/env bash
# Every C and C++ source of the project is formatted as .clang-format says. The sources are the
# files git tracks, or in a source tarball every file but the build directories (the presets'
# and debhelper's obj-*). Skips (77)
# without clang-format 14, whose formatting the committed sources follow.
set -euo pipefail
cd "$1"
if ! format=$(command -v clang-format-14); then
  echo "skipped: clang-format-14 is not installed"
  exit 77
fi
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  git ls-files -z '*.cpp' '*.hpp' '*.c'
else
  find . \( -path ./build -o -path './build-*' -o -path './obj-*' \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' \) -print0
fi | xargs -0 "$format" --dry-run --Werror
echo "sources formatted"
