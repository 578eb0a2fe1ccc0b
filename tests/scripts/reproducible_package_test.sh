#!/usr/bin/env bash
# Builds are the same whoever makes them, wherever:
# - two packagers build the Debian package from copies of the sources without git, in
#   directories of their own, the files of one copy with other time stamps: the two packages
#   are identical, byte for byte;
# - two builds of one copy in build directories outside it, in different places, install the
#   same files.
#
# usage: reproducible_package_test.sh SOURCE_DIR GENERATOR C_COMPILER CXX_COMPILER BUILD_TYPE
set -euo pipefail
source_dir=$1
generator=$2
c_compiler=$3
cxx_compiler=$4
build_type=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy_sources="$source_dir/tests/scripts/copy_sources.sh"

build_package() {
  local tree=$1
  (cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=4" DEB_BUILD_PROFILES=nocheck \
    dpkg-buildpackage -us -uc -b) >"$tree.log" 2>&1 || { cat "$tree.log"; return 1; }
}

build_and_install() {
  local build_dir=$1
  cmake -S "$work/sources" -B "$build_dir" -G "$generator" -DCMAKE_C_COMPILER="$c_compiler" \
    -DCMAKE_CXX_COMPILER="$cxx_compiler" -DCMAKE_BUILD_TYPE="$build_type" \
    -DQUIB_BUILD_TESTS=OFF >"$build_dir.log" 2>&1 &&
    cmake --build "$build_dir" -j4 >>"$build_dir.log" 2>&1 &&
    DESTDIR="$build_dir.root" cmake --install "$build_dir" >>"$build_dir.log" 2>&1 ||
    { cat "$build_dir.log"; return 1; }
}

"$copy_sources" "$source_dir" "$work/first/quib"
"$copy_sources" "$source_dir" "$work/second-packager/src/quib-1.0"
find "$work/second-packager/src/quib-1.0" -exec touch -h -d '2001-02-03 04:05:06' {} +
"$copy_sources" "$source_dir" "$work/sources"
mkdir -p "$work/elsewhere/deeper"

pids=()
build_package "$work/first/quib" & pids+=($!)
build_package "$work/second-packager/src/quib-1.0" & pids+=($!)
build_and_install "$work/build" & pids+=($!)
build_and_install "$work/elsewhere/deeper/build-two" & pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done

status=0
first=$(ls "$work"/first/quib_*.deb)
second=$(ls "$work"/second-packager/src/quib_*.deb)
if ! cmp "$first" "$second"; then
  for deb in "$first" "$second"; do
    dpkg-deb -c "$deb"
    dpkg-deb -x "$deb" "$deb.root"
    (cd "$deb.root" && find . -type f -exec sha256sum {} +)
  done
  status=1
fi
if ! diff -r "$work/build.root" "$work/elsewhere/deeper/build-two.root"; then
  echo "two builds in different directories installed different files"
  status=1
fi
[ "$status" -eq 0 ] || exit 1
echo "the two packages are identical ($(basename "$first")), and so are two builds' installations"
