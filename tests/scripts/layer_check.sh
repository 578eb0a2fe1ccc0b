#!/usr/bin/env bash
# Every quoted include in app/, tool/, services/ and host/ points down the layer order
# app -> tool -> services -> host, the tool never reaches past the services into the host, and
# the POSIX part of the host (host/posix/), which speaks errno and file identities only, never
# reaches into its DOS half; the display stands on the POSIX part alone, the arithmetic on nothing.
# The files are found by walking the folders, so the check runs in an unpacked source tarball as
# well as in a checkout.
set -euo pipefail
cd "$1"
status=0

# check FOLDER WHO ALLOWED...: the quoted includes of the sources below FOLDER name only paths
# below one of the ALLOWED folders; WHO names FOLDER in the complaint.
check() {
  local folder=$1 who=$2
  shift 2
  local file line target allowed ok
  while IFS= read -r -d '' file; do
    while IFS=: read -r line target; do
      ok=0
      for allowed in "$@"; do
        [[ "$target" == "$allowed"/* ]] && ok=1
      done
      if [ "$ok" -eq 0 ]; then
        echo "$file:$line: $who may not include \"$target\""
        status=1
      fi
    done < <(awk '/^[[:space:]]*#[[:space:]]*include[[:space:]]*"/ {
                    target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
                    print FNR ":" target }' "$file")
  done < <(find "$folder" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) -print0)
}

check app app app tool services host
check tool tool tool services
check services services services host
check host host host
check host/posix "the POSIX part" host/posix
check host/display "the display" host/display host/posix
check host/arithmetic "the arithmetic" host/arithmetic
if [ "$status" -eq 0 ]; then echo "includes follow the layers"; fi
exit "$status"
