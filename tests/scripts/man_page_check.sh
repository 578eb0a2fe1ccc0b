#!/usr/bin/env bash
# The man page has the sections a Linux user looks for, in the usual order, with the pages it
# points to; where man is installed, it renders without warnings.
set -euo pipefail
page=$1/docs/quib.1
expected=("NAME" "SYNOPSIS" "DESCRIPTION" "OPTIONS" "EXIT STATUS" "ENVIRONMENT" "FILES"
  "EXAMPLES" "SEE ALSO")
status=0
mapfile -t sections < <(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$page")
at=0
for section in "${sections[@]}"; do
  if [ "$at" -lt "${#expected[@]}" ] && [ "$section" = "${expected[$at]}" ]; then
    at=$((at + 1))
  fi
done
if [ "$at" -lt "${#expected[@]}" ]; then
  echo "quib.1: no section ${expected[$at]} in its place; the sections are: ${sections[*]}"
  status=1
fi
for reference in "flock 1" "flock 2" "fcntl 2" "setsid 1"; do
  read -r name number <<<"$reference"
  if ! sed -n '/^\.SH SEE ALSO/,/^\.SH/p' "$page" | grep -q "^\.BR $name ($number)"; then
    echo "quib.1: SEE ALSO does not name $name($number)"
    status=1
  fi
done
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
  if [ -n "$warnings" ]; then
    echo "quib.1 renders with warnings:"
    echo "$warnings"
    status=1
  fi
fi
if [ "$status" -eq 0 ]; then echo "the man page has its sections"; fi
exit "$status"
