#!/usr/bin/env bash
# A small project whose tests pass, fail and skip, discovered as this build discovers its own
# (gtest_discover_tests), with a script that skips by its exit code 77: ctest counts GoogleTest's
# skips and the script's as skipped, and test_summary.sh gives each suite's counts,
# the reasons grouped, the totals, and exit code 1 for the failure.
#
# usage: skip_count_test.sh SOURCE_DIR GENERATOR CXX_COMPILER
set -euo pipefail
source_dir=$1
generator=$2
cxx_compiler=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(skips LANGUAGES CXX)
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()
add_executable(cases cases.cpp)
target_link_libraries(cases PRIVATE GTest::gtest_main)
gtest_discover_tests(cases NO_PRETTY_VALUES PROPERTIES LABELS cases)
add_test(NAME ScriptWithoutItsTool COMMAND sh -c "echo 'skipped: no such tool here'; exit 77")
set_tests_properties(ScriptWithoutItsTool PROPERTIES LABELS script SKIP_RETURN_CODE 77)
EOF
cat >"$work/project/cases.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Cases, Passes) { EXPECT_EQ(1, 1); }
TEST(Cases, Fails) { FAIL() << "as it should"; }
TEST(Cases, SkipsForLackOfAThing) { GTEST_SKIP() << "the machine lacks a thing"; }
TEST(Cases, SkipsForTheSameLack) { GTEST_SKIP() << "the machine lacks a thing"; }
TEST(Cases, SkipsForAnotherReason) { GTEST_SKIP() << "not today"; }
EOF
build=$work/build
cmake -S "$work/project" -B "$build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx_compiler" \
  >"$work/build.txt" 2>&1 && cmake --build "$build" >>"$work/build.txt" 2>&1 ||
  { cat "$work/build.txt"; exit 1; }

status=0
ctest --test-dir "$build" --output-junit Testing/junit.xml >"$work/ctest.txt" 2>&1 || status=$?
[ "$status" -ne 0 ] || { echo "ctest passed with a failing test"; cat "$work/ctest.txt"; exit 1; }
skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$work/ctest.txt" | sort)
want=$(printf '%s\n' Cases.SkipsForAnotherReason Cases.SkipsForLackOfAThing \
  Cases.SkipsForTheSameLack ScriptWithoutItsTool)
[ "$skipped" = "$want" ] ||
  { echo "ctest counted as skipped:"; echo "$skipped"; cat "$work/ctest.txt"; exit 1; }

status=0
"$source_dir/tests/scripts/test_summary.sh" "$build" >"$work/summary.txt" || status=$?
cat >"$work/want.txt" <<EOF
== $build:
  cases        1 passed, 1 failed, 3 skipped
               2 skipped: the machine lacks a thing
               1 skipped: not today
  script       0 passed, 0 failed, 1 skipped
               1 skipped: skipped: no such tool here
tests: 1 passed, 1 failed, 4 skipped
EOF
diff "$work/want.txt" "$work/summary.txt" || { echo "the summary is not as above"; exit 1; }
[ "$status" -eq 1 ] || { echo "the summary of a run with a failure ended with $status, not 1"; exit 1; }
echo "skips counted and explained"
