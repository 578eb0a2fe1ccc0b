// readLine over arbitrary file bytes: the file is opened for input on file number 1 and read with
// atEnd and readLine until its end or an error. Every line must be one the bytes hold: no NUL, no
// line end inside it (a CR is kept only right after an LF), at most 32766 characters, and the
// lines with their ends must use up exactly the bytes before the first end-of-file mark.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_run.hpp"
#include "services/text_channel.hpp"

namespace quib::fuzz {
namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::size_t kLongestLine = 32766;

// Walks the file's bytes alongside the lines read and checks that each line and its end are
// the next bytes of the file, NULs passed over.
class Consumption {
 public:
  explicit Consumption(const std::vector<std::uint8_t>& bytes)
      : bytes_(bytes),
        end_(static_cast<std::size_t>(std::find(bytes.begin(), bytes.end(), kEndOfFileMark) -
                                      bytes.begin())) {}

  void line(const std::string& text) {
    QUIB_FUZZ_CHECK(position_ < end_, "a line read after the end, at %zu", position_);
    QUIB_FUZZ_CHECK(text.size() <= kLongestLine, "a line of %zu", text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<std::uint8_t>(text[i]);
      QUIB_FUZZ_CHECK(c != 0, "a NUL at %zu of a line", i);
      QUIB_FUZZ_CHECK(c != kCr || (i > 0 && text[i - 1] == '\n'), "a CR at %zu of a line", i);
      skipNuls();
      QUIB_FUZZ_CHECK(position_ < end_ && bytes_[position_] == c,
                      "line character %zu is not file byte %zu", i, position_);
      ++position_;
    }
    skipNuls();
    if (position_ == end_) return;
    QUIB_FUZZ_CHECK(bytes_[position_] == kCr, "a line ends at %zu before a %02x", position_,
                    bytes_[position_]);
    ++position_;
    if (position_ < end_ && bytes_[position_] == kLf) ++position_;
  }

  void finished() const {
    QUIB_FUZZ_CHECK(position_ == end_, "%zu of %zu bytes used", position_, end_);
  }

  // A failed read is only allowed for a line longer than the channel holds, so at least that
  // many characters must be left.
  void failed(ErrorNumber number) const {
    QUIB_FUZZ_CHECK(number == error::illegalFunctionCall, "error %u", number);
    const auto rest = std::count_if(bytes_.begin() + static_cast<std::ptrdiff_t>(position_),
                                    bytes_.begin() + static_cast<std::ptrdiff_t>(end_),
                                    [](std::uint8_t b) { return b != 0; });
    QUIB_FUZZ_CHECK(static_cast<std::size_t>(rest) > kLongestLine,
                    "error 5 with %zd characters left", static_cast<std::ptrdiff_t>(rest));
  }

 private:
  void skipNuls() {
    while (position_ < end_ && bytes_[position_] == 0)
      ++position_;
  }

  const std::vector<std::uint8_t>& bytes_;
  std::size_t end_;
  std::size_t position_ = 0;
};

void checkFile(const std::uint8_t* data, std::size_t size) {
  RunHarness f;
  f.dos.files.put(kDataFile, std::string(reinterpret_cast<const char*>(data), size));
  Consumption consumed(f.dos.files.files.at(kDataFile).bytes);
  try {
    openChannel(f.run, kFuzzSite, makeTemporary(f.run, kDataFileTyped), 1, ChannelMode::input);
    while (atEnd(f.run, kFuzzSite, 1) == 0) {
      const StringValue line = readLine(f.run, kFuzzSite, 1);
      consumed.line(std::string(f.run.strings.view(line)));
      releaseTemporary(f.run, line);
    }
    consumed.finished();
    closeChannel(f.run, kFuzzSite, 1);
  } catch (const RunEnding& ending) {
    consumed.failed(ending.number);
    closeAllChannels(f.run);
  }
  QUIB_FUZZ_CHECK(f.dos.files.openHandles() == 0, "%zu handles left open",
                  f.dos.files.openHandles());
}

}  // namespace
}  // namespace quib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quib::fuzz::checkFile(data, size);
  return 0;
}
