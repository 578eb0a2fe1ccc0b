// A whole run of the tool on an in-memory DOS. The first input byte gives the length of the
// command tail (0 to 126), the next bytes are the tail, and the rest is the file DATA.TXT in the
// current directory. Every run must end with 0 or 255; a run that ends with 0 leaves a file of
// the lines it read, each ended by CR LF, all but line 8 unchanged; a run that fails
// before it opens the file for output leaves the file as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_run.hpp"
#include "services/run_frame.hpp"
#include "services/text_channel.hpp"
#include "tool/main_routine.hpp"

namespace quib::fuzz {
namespace {

constexpr std::size_t kLongestTail = 126;
constexpr std::size_t kTargetLine = 8;

using Lines = std::vector<std::string>;

// The lines of a file as the channel reads them; none when reading fails.
std::optional<Lines> linesOf(const std::string& contents) {
  RunHarness f;
  f.dos.files.put(kDataFile, contents);
  Lines lines;
  try {
    openChannel(f.run, kFuzzSite, makeTemporary(f.run, kDataFileTyped), 1, ChannelMode::input);
    while (atEnd(f.run, kFuzzSite, 1) == 0) {
      const StringValue line = readLine(f.run, kFuzzSite, 1);
      lines.emplace_back(f.run.strings.view(line));
      releaseTemporary(f.run, line);
    }
  } catch (const RunEnding&) {
    return std::nullopt;
  }
  return lines;
}

void checkRun(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t tailLength = std::min<std::size_t>(data[0] % (kLongestTail + 1), size - 1);
  const std::string tail(reinterpret_cast<const char*>(data + 1), tailLength);
  const std::string before(reinterpret_cast<const char*>(data + 1 + tailLength),
                           size - 1 - tailLength);

  RunHarness f;
  f.dos.tail = tail;
  f.dos.files.put(kDataFile, before);
  const int exitCode = startRun(f.host, tool::mainRoutine);

  QUIB_FUZZ_CHECK(exitCode == 0 || exitCode == 255, "exit code %d", exitCode);
  QUIB_FUZZ_CHECK(f.dos.files.openHandles() == 0, "%zu handles left open",
                  f.dos.files.openHandles());
  const std::string after = f.dos.files.contents(kDataFile);
  auto& calls = f.dos.files.calls;

  if (exitCode == 255) {
    QUIB_FUZZ_CHECK(f.dos.output.find(" in module QUIB01 ") != std::string::npos, "no report in %s",
                    f.dos.output.c_str());
    // The first open is the one for input; nothing is written before the second.
    if (calls[test::MemoryFiles::Call::open] <= 1 || calls[test::MemoryFiles::Call::write] == 0) {
      QUIB_FUZZ_CHECK(after == before, "a failed run changed the file");
    }
    return;
  }

  // A normal run rewrote DATA.TXT (no other file can be read): the lines it read, each ended by
  // CR LF, the eighth one replaced by a number.
  QUIB_FUZZ_CHECK(after.empty() || after.ends_with("\r\n"), "the file ends without CR LF");
  const auto read = linesOf(before);
  QUIB_FUZZ_CHECK(read.has_value(), "a file the run read cannot be read");
  const auto joined = [&](std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < std::min(to, read->size()); ++i)
      text += (*read)[i] + "\r\n";
    return text;
  };
  if (read->size() < kTargetLine) {
    QUIB_FUZZ_CHECK(after == joined(0, read->size()), "a short file was not written back as read");
    return;
  }
  const std::string head = joined(0, kTargetLine - 1);
  const std::string rest = joined(kTargetLine, read->size());
  QUIB_FUZZ_CHECK(after.size() >= head.size() + rest.size() + 2 && after.starts_with(head) &&
                      after.ends_with(rest),
                  "lines other than line 8 changed");
  const std::string target =
      after.substr(head.size(), after.size() - head.size() - rest.size() - 2);
  QUIB_FUZZ_CHECK(target.size() >= 2 && (target[0] == ' ' || target[0] == '-') &&
                      target.find_first_not_of("0123456789.E+-", 1) == std::string::npos,
                  "line 8 is not a number: %s", target.c_str());
}

}  // namespace
}  // namespace quib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quib::fuzz::checkRun(data, size);
  return 0;
}
