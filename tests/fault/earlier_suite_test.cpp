// The earlier fault suite (concurrent runs, kills, refused access, hostile files) once more with
// its temporary directories on each kind of scratch file system.
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/scratch_fs.hpp"

namespace quib::test {
namespace {

class EarlierFaultSuite : public ::testing::TestWithParam<FsKind> {};

TEST_P(EarlierFaultSuite, PassesWithItsFilesThere) {
  const std::string namespaceProblem = enterPrivateMountNamespace();
  if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
  ScratchFs scratch(GetParam());
  if (!scratch.unavailable().empty()) GTEST_SKIP() << scratch.unavailable();
  ProcessOptions options;
  // Its full-disk case mounts a tmpfs of its own wherever it runs.
  options.args = {"--gtest_filter=-FullDisk.*"};
  options.environment["TMPDIR"] = scratch.root().string();
  options.environment["QUIB_BINARY_UNDER_TEST"] = quibBinary();
  options.timeout = std::chrono::seconds(120);
  const ProcessResult r = runProcess(QUIB_FAULT_SUITE, options);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, EarlierFaultSuite, ::testing::ValuesIn(everyFsKind()),
                         [](const auto& info) { return fsName(info.param); });

}  // namespace
}  // namespace quib::test
