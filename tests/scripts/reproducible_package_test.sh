#!/usr/bin/env bash
# Two packagers build the package from the same sources, each in a directory of its own with its
# own build directory: the two packages are identical, byte for byte.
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

build_package() {
  local tree=$work/$1
  mkdir -p "$tree"
  tar -C "$source_dir" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$tree" -xf -
  cmake -S "$tree" -B "$tree/build" -G "$generator" -DCMAKE_C_COMPILER="$c_compiler" \
    -DCMAKE_CXX_COMPILER="$cxx_compiler" -DCMAKE_BUILD_TYPE="$build_type" \
    -DQUIB_BUILD_TESTS=OFF >"$tree.log" 2>&1 &&
    cmake --build "$tree/build" >>"$tree.log" 2>&1 &&
    cpack --config "$tree/build/CPackConfig.cmake" -B "$tree/out" >>"$tree.log" 2>&1 ||
    { cat "$tree.log"; return 1; }
}

build_package first &
first=$!
build_package second-packager &
second=$!
wait "$first"
wait "$second"
if ! cmp "$work"/first/out/quib_*.deb "$work"/second-packager/out/quib_*.deb; then
  for tree in first second-packager; do
    (cd "$work/$tree/out" && dpkg-deb -c quib_*.deb && dpkg-deb -x quib_*.deb root &&
      find root -type f -exec sha256sum {} +)
  done
  exit 1
fi
echo "the two packages are identical: $(basename "$work"/first/out/quib_*.deb)"
