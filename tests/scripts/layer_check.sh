#!/usr/bin/env bash
# Every quoted include in app/, tool/, services/ and host/ points down the layer order
# app -> tool -> services -> host, the tool never reaches past the services into the host, and
# the POSIX part of the host (host/posix/) never reaches into its DOS half.
# The files are found by walking the folders, so the check runs in an unpacked source tarball as
# well as in a checkout.
set -euo pipefail
cd "$1"
declare -A reaches=(
  [app]="app tool services host"
  [tool]="tool services"
  [services]="services host"
  [host]="host"
)
status=0
for layer in app tool services host; do
  while IFS= read -r -d '' file; do
    while IFS=: read -r line target; do
      case " ${reaches[$layer]} " in
        *" ${target%%/*} "*) ;;
        *)
          echo "$file:$line: $layer may not include \"$target\""
          status=1
          ;;
      esac
    done < <(awk '/^[[:space:]]*#[[:space:]]*include[[:space:]]*"/ {
                    target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
                    print FNR ":" target }' "$file")
  done < <(find "$layer" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) -print0)
done
# The POSIX part of the host speaks errno and file identities only: it includes nothing of the
# DOS half of the host.
while IFS= read -r -d '' file; do
  while IFS=: read -r line target; do
    case "$target" in
      host/posix/*) ;;
      *)
        echo "$file:$line: the POSIX part may not include \"$target\""
        status=1
        ;;
    esac
  done < <(awk '/^[[:space:]]*#[[:space:]]*include[[:space:]]*"/ {
                  target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
                  print FNR ":" target }' "$file")
done < <(find host/posix -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0)
if [ "$status" -eq 0 ]; then echo "includes follow the layers"; fi
exit "$status"
