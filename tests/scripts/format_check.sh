#!/usr/bin/env bash
# Every C and C++ source of the project is formatted as .clang-format says.
set -euo pipefail
cd "$1"
format=$(command -v clang-format-14 || command -v clang-format)
git ls-files '*.cpp' '*.hpp' '*.c' | xargs "$format" --dry-run --Werror
echo "sources formatted"
