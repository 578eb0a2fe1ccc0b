// Every state a power cut may leave a file in while it is written in place: the rollback copy
// durable beside it and the file grown to the larger size first, then each 512-byte sector old
// (zero past the old end) or new, at each size the write passes through. Each state is built as
// files, the copy by the run's own code, and then one run follows: it puts the file right (the
// old contents back, or the new ones kept where the write finished) and adds its update.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/rollback_copies.hpp"
#include "tests/support/scratch_fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_files.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSector = 512;

// A file of `size` bytes whose line 8 is `target`, padded with lines after its ten.
std::string fileOfSize(const std::string& target, std::size_t size) {
  std::string text = fileWithTarget(target);
  for (int i = 0; text.size() + 40 < size; ++i)
    text += "padding line " + std::to_string(i) + "\r\n";
  return text + std::string(size - text.size() - 2, 'p') + "\r\n";
}

// `file` after a run that adds 1 to its line 8, `from`, giving `to`.
std::string plusOne(const std::string& file, const std::string& from, const std::string& to) {
  return fileWithTarget(to) + file.substr(fileWithTarget(from).size());
}

// What a write of `fresh` over `old` may have left at size `size`, sector `i` written when bit i
// of `written` is set.
std::string stateOf(const std::string& old, const std::string& fresh, std::size_t size,
                    unsigned written) {
  std::string state(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    const bool isNew = (written >> (i / kSector)) & 1u;
    if (isNew && i < fresh.size()) {
      state[i] = fresh[i];
    } else if (i < old.size()) {
      state[i] = old[i];
    }
  }
  return state;
}

class PowerCutStates : public ::testing::TestWithParam<FsKind> {};

TEST_P(PowerCutStates, TheNextRunPutsEveryStateRight) {
  const std::string namespaceProblem = enterPrivateMountNamespace();
  if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
  ScratchFs scratch(GetParam());
  if (!scratch.unavailable().empty()) GTEST_SKIP() << scratch.unavailable();
  const fs::path dir = scratch.root() / "work";
  fs::create_directory(dir);

  // Growing, shrinking and keeping its size, each across a partial last sector.
  const struct {
    std::size_t oldSize, newSize;
  } shapes[] = {{1300, 1800}, {1800, 1300}, {1500, 1500}};
  int states = 0;
  int putBack = 0;
  for (const auto& shape : shapes) {
    const std::string old = fileOfSize("9", shape.oldSize);
    const std::string fresh = fileOfSize("5", shape.newSize);
    const std::size_t larger = std::max(shape.oldSize, shape.newSize);
    for (const std::size_t size : std::set<std::size_t>{shape.oldSize, shape.newSize, larger}) {
      const unsigned sectors = static_cast<unsigned>((size + kSector - 1) / kSector);
      for (unsigned written = 0; written < (1u << sectors); ++written) {
        const std::string state = stateOf(old, fresh, size, written);
        const std::string label = std::to_string(shape.oldSize) + " to " +
                                  std::to_string(shape.newSize) + ", size " + std::to_string(size) +
                                  ", sectors " + std::to_string(written);
        writeFile(dir / "x.dat", old);
        leaveInterruptedWrite(dir / "x.dat", old, fresh, state);
        if (HasFatalFailure()) return;
        ProcessOptions options;
        options.workingDirectory = dir.string();
        if (kSanitized) options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
        options.args = {"x.dat", "+1"};
        const ProcessResult r = runProcess(quibBinary(), options);
        ++states;
        const bool finished = state == fresh;
        const bool torn = !finished && state != old;
        putBack += torn ? 1 : 0;
        EXPECT_EQ(r.exitCode, 0) << label << ": " << r.out << r.err;
        EXPECT_TRUE(readFile(dir / "x.dat") ==
                    (finished ? plusOne(fresh, "5", " 6") : plusOne(old, "9", " 10")))
            << label;
        EXPECT_EQ(r.err.find("put back") != std::string::npos, torn) << label << ": " << r.err;
        EXPECT_EQ(entries(dir), std::vector<std::string>{"x.dat"}) << label;
        fs::remove(dir / "x.dat");
      }
    }
  }
  ::testing::Test::RecordProperty("states", states);
  ::testing::Test::RecordProperty("putBack", putBack);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCutStates, ::testing::ValuesIn(everyFsKind()),
                         [](const auto& info) { return fsName(info.param); });

}  // namespace
}  // namespace quib::test
