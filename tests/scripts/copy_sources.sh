#!/usr/bin/env bash
# Copies the sources of a tree into a new directory, as a checkout or a tarball would give them:
# a git checkout gives its tracked and untracked files but not the ignored ones; a tree without
# git gives everything but its build directories.
#
# usage: copy_sources.sh SOURCE_DIR DESTINATION
set -euo pipefail
source_dir=$1
destination=$2
mkdir -p "$destination"
if [ "$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$source_dir" && pwd -P)" ]; then
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    (cd "$source_dir" && tar --null -T - -cf -) | tar -C "$destination" -xf -
else
  tar -C "$source_dir" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$destination" -xf -
fi
