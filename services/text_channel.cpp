#include "services/text_channel.hpp"

#include <algorithm>
#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/dos/dos_errors.hpp"
#include "services/dos_failures.hpp"
#include "services/file_names.hpp"
#include "services/run.hpp"

namespace quib {

namespace {

constexpr int kEnd = -1;  // what nextByte answers when the data are exhausted
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::size_t kLinePiece = 255;
constexpr std::size_t kLongestLine = 32766;

TextChannel* findChannel(Run& run, std::uint16_t number) {
  const auto found = run.channels.open.find(number);
  return found == run.channels.open.end() ? nullptr : &found->second;
}

// The channel of a number given to readLine or writeLine: 52 for 0, 256 and more, or none open.
TextChannel& channelOf(Run& run, std::int16_t number) {
  const auto n = static_cast<std::uint16_t>(number);
  TextChannel* channel = n == 0 || n >= 256 ? nullptr : findChannel(run, n);
  if (channel == nullptr) raiseError(run, error::badFileNameOrNumber);
  return *channel;
}

// Gives up the channel of `number`: its buffer room goes back to the string space and the number
// is freed, and only then is its handle closed, so that a critical error in the close finds
// nothing left to close. Answers the close's reply; success when there is no handle to close.
host::DosReply releaseAndClose(Run& run, std::uint16_t number) {
  const auto found = run.channels.open.find(number);
  if (found == run.channels.open.end()) return host::DosReply::ok(0);
  const bool hasHandle = found->second.openedByName();
  const std::uint16_t handle = found->second.handle;
  run.strings.giveBackRoom(found->second.bufferSize);
  run.channels.open.erase(found);
  if (run.channels.closing == number) run.channels.closing = 0;
  return hasHandle ? run.files.close(handle) : host::DosReply::ok(0);
}

// A channel that cannot go on is given up, then the error is raised.
[[noreturn]] void dropChannel(Run& run, std::uint16_t number, ErrorNumber failure) {
  releaseAndClose(run, number);
  raiseError(run, failure);
}

// One function 40h call with the checks of its answer. A carry failure leaves the channel open,
// except during its close and when the host reports that the disk is full.
void writeBytes(Run& run, std::uint16_t number, TextChannel& channel, const std::uint8_t* bytes,
                std::uint16_t count) {
  const host::DosReply reply = run.files.write(channel.handle, bytes, count);
  if (reply.carry) {
    const ErrorNumber failure = transferFailure(run, channel.isDevice, reply.value);
    if (run.channels.closing == number || failure == error::diskFull) {
      dropChannel(run, number, failure);
    }
    raiseError(run, failure);
  }
  const bool consoleSlack = channel.consoleOutput && reply.value + 1 == count;
  if (reply.value < count && !consoleSlack) {
    dropChannel(run, number, shortWriteFailure(channel.isDevice));
  }
}

// The first flush cuts the file; then the waiting bytes go out, their count cleared first so
// that bytes whose write failed are never written again.
void flushChannel(Run& run, std::uint16_t number, TextChannel& channel) {
  if (channel.truncatePending) {
    channel.truncatePending = false;
    writeBytes(run, number, channel, channel.buffer.data(), 0);
  }
  const std::uint16_t waiting = channel.position;
  channel.position = 0;
  if (waiting > 0) writeBytes(run, number, channel, channel.buffer.data(), waiting);
}

// The bytes of one operation into the output buffer. What is left after a flush, when it fills
// a buffer or more, goes to a disk file in one write of its own.
void putBytes(Run& run, std::uint16_t number, TextChannel& channel,
              const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (channel.position == channel.bufferSize) {
      flushChannel(run, number, channel);
      const std::size_t rest = bytes.size() - i;
      if (rest >= channel.bufferSize && !channel.isDevice) {
        writeBytes(run, number, channel, bytes.data() + i, static_cast<std::uint16_t>(rest));
        return;
      }
    }
    // As much as the buffer still holds, in one piece.
    const std::size_t piece =
        std::min<std::size_t>(channel.bufferSize - channel.position, bytes.size() - i);
    std::copy_n(bytes.data() + i, piece, channel.buffer.data() + channel.position);
    channel.position = static_cast<std::uint16_t>(channel.position + piece);
    i += piece;
  }
}

// The byte at the channel's position, which holds one; kEnd in front of a file's end-of-file
// mark, for good.
int takeByte(TextChannel& channel) {
  const std::uint8_t byte = channel.buffer[channel.position++];
  if (!channel.isDevice && byte == kEndOfFileMark) {
    --channel.position;
    channel.moreData = false;
    return kEnd;
  }
  return byte;
}

// The next input byte, or kEnd. A keyboard channel has no end; a file ends at its physical end
// or in front of an end-of-file mark, for good.
int nextByteOrRefill(Run& run, TextChannel& channel) {
  if (!channel.moreData) return kEnd;
  if (channel.prefixDevice == device::keyboard) return run.dos.flushKeyboardAndReadKey();
  if (channel.position == channel.fillCount) {
    const host::DosReply reply =
        run.files.read(channel.handle, channel.buffer.data(), channel.bufferSize);
    if (reply.carry) raiseError(run, transferFailure(run, channel.isDevice, reply.value));
    if (reply.value == 0) {
      channel.moreData = false;
      return kEnd;
    }
    channel.fillCount = reply.value;
    channel.position = 0;
  }
  return takeByte(channel);
}

// The same, with the common case (a byte waiting in the buffer) small enough to inline.
inline int nextByte(Run& run, TextChannel& channel) {
  if (channel.moreData && channel.prefixDevice != device::keyboard &&
      channel.position < channel.fillCount) {
    return takeByte(channel);
  }
  return nextByteOrRefill(run, channel);
}

void putBack(TextChannel& channel) {
  --channel.position;
}

// A line as it grows: joined into the string space every 255 characters, as the line is built
// there piece by piece.
class LineBuilder {
 public:
  // The bytes go into the channel table's line buffer, which keeps its room from line to line.
  explicit LineBuilder(Run& run) : run_(run), bytes_(run.channels.lineBytes) { bytes_.clear(); }

  void add(std::uint8_t byte) {
    if (bytes_.size() == kLongestLine) raiseError(run_, error::illegalFunctionCall);
    bytes_.push_back(byte);
    if (bytes_.size() % kLinePiece == 0) join();
  }

  // Bytes in order, as add() would take them one by one.
  void addRun(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      if (bytes_.size() == kLongestLine) raiseError(run_, error::illegalFunctionCall);
      const std::size_t piece =
          std::min({count, kLinePiece - bytes_.size() % kLinePiece, kLongestLine - bytes_.size()});
      bytes_.insert(bytes_.end(), bytes, bytes + piece);
      bytes += piece;
      count -= piece;
      if (bytes_.size() % kLinePiece == 0) join();
    }
  }

  StringValue finish() {
    if (bytes_.size() % kLinePiece != 0) join();
    return joined_;
  }

 private:
  // The shorter text goes before the longer one is made, as a text at the top of the string space
  // grows in place: a line of 32766 characters needs its own room only.
  void join() {
    releaseTemporary(run_, joined_);
    joined_ = {};
    joined_ = makeTemporary(run_, bytes_.data(), static_cast<std::uint32_t>(bytes_.size()));
  }

  Run& run_;
  std::vector<std::uint8_t>& bytes_;
  StringValue joined_;
};

constexpr std::array<bool, 256> ordinaryBytes(bool disk) {
  std::array<bool, 256> ordinary{};
  for (int byte = 0; byte < 256; ++byte) {
    ordinary[byte] = byte != kCr && byte != kLf && byte != 0 && !(disk && byte == kEndOfFileMark);
  }
  return ordinary;
}
constexpr auto kOrdinaryOnDisk = ordinaryBytes(true);
constexpr auto kOrdinaryOnDevice = ordinaryBytes(false);

// Where the run of ordinary bytes from `at` ends: sixteen bytes at a time where the processor
// compares them at once, then byte by byte.
const std::uint8_t* endOfOrdinaryRun(const std::uint8_t* at, const std::uint8_t* end, bool disk) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
  const __m128i lf = _mm_set1_epi8(static_cast<char>(kLf));
  const __m128i zero = _mm_setzero_si128();
  // On a device the end-of-file mark is ordinary: CR stands in its place.
  const __m128i mark = _mm_set1_epi8(static_cast<char>(disk ? kEndOfFileMark : kCr));
  while (end - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, zero), _mm_cmpeq_epi8(bytes, mark)));
    const int found = _mm_movemask_epi8(special);
    if (found != 0) return at + std::countr_zero(static_cast<unsigned>(found));
    at += 16;
  }
#endif
  const auto& ordinary = disk ? kOrdinaryOnDisk : kOrdinaryOnDevice;
  while (at < end && ordinary[*at])
    ++at;
  return at;
}

// In the normal state every byte but CR, LF, 00h and (on a disk file) the end-of-file mark is
// simply stored: takes the run of such bytes waiting in the buffer in one step.
void takeOrdinaryRun(TextChannel& channel, LineBuilder& line) {
  if (!channel.moreData) return;
  const std::uint8_t* const start = channel.buffer.data() + channel.position;
  const std::uint8_t* const end = channel.buffer.data() + channel.fillCount;
  const std::uint8_t* const at = endOfOrdinaryRun(start, end, !channel.isDevice);
  if (at == start) return;
  line.addRun(start, static_cast<std::size_t>(at - start));
  channel.position = static_cast<std::uint16_t>(channel.position + (at - start));
}

// A line of a disk file that lies whole in the buffer, short of one string-space piece, made of
// ordinary bytes and ended by a CR followed by a byte in the buffer: the common line, made into
// its temporary straight from the buffer. Answers false, taking nothing, for any other line.
bool takeBufferedLine(Run& run, TextChannel& channel, StringValue& line) {
  if (!channel.openedByName() || channel.isDevice || !channel.moreData) return false;
  const std::uint8_t* const start = channel.buffer.data() + channel.position;
  const std::uint8_t* const end = channel.buffer.data() + channel.fillCount;
  const std::uint8_t* const at = endOfOrdinaryRun(start, end, true);
  const auto length = static_cast<std::size_t>(at - start);
  if (end - at < 2 || *at != kCr || length >= kLinePiece) return false;
  // The CR and the LF of a CR LF pair; nothing else after the CR belongs to the line end.
  const std::uint8_t* const next = at[1] == kLf ? at + 2 : at + 1;
  channel.position = static_cast<std::uint16_t>(next - channel.buffer.data());
  line = makeTemporary(run, start, static_cast<std::uint32_t>(length));
  return true;
}

// Opens the file of a canonical name and answers its handle: input read-only; output
// write-only, creating a missing file (create, close, open again) without cutting one that is
// there.
std::uint16_t openFile(Run& run, const std::string& name, ChannelMode mode) {
  const bool output = mode == ChannelMode::output;
  host::DosReply reply =
      run.files.open(name, output ? host::Access::writeOnly : host::Access::readOnly);
  if (!reply.carry) return reply.value;
  if (!output || reply.value != host::dosError::fileNotFound) {
    raiseError(run, openFailure(run, OpenStep::firstOpen, output, reply.value));
  }
  reply = run.files.create(name);
  if (reply.carry) raiseError(run, openFailure(run, OpenStep::create, output, reply.value));
  run.files.close(reply.value);
  reply = run.files.open(name, host::Access::writeOnly);
  if (reply.carry) {
    raiseError(run, openFailure(run, OpenStep::openAfterCreate, output, reply.value));
  }
  return reply.value;
}

// A device-prefix channel: the modes each device takes. The serial ports and the pipe stand for
// no host device.
void openDevice(Run& run, std::uint16_t number, std::uint8_t code, ChannelMode mode) {
  switch (code) {
    case device::keyboard:
      if (mode == ChannelMode::output) raiseError(run, error::badFileMode);
      break;
    case device::screen:
    case device::console:
    case device::lpt1:
    case device::lpt2:
    case device::lpt3:
      if (mode == ChannelMode::input) raiseError(run, error::badFileMode);
      break;
    default:
      raiseError(run, error::deviceUnavailable);
  }
  TextChannel& channel = run.channels.open[number];
  channel.mode = mode;
  channel.prefixDevice = code;
}

// A line to a device-prefix channel: the screen ends it with CR alone, the console with CR LF;
// a printer stands for no host device.
void writeDeviceLine(Run& run, const TextChannel& channel, const std::vector<std::uint8_t>& text) {
  if (channel.prefixDevice != device::screen && channel.prefixDevice != device::console) {
    raiseError(run, error::deviceUnavailable);
  }
  for (std::uint8_t byte : text)
    writeChar(run, byte);
  writeChar(run, kCr);
  if (channel.prefixDevice == device::console) writeChar(run, kLf);
}

void closeOne(Run& run, std::uint16_t number) {
  TextChannel* channel = findChannel(run, number);
  if (channel == nullptr) return;
  run.channels.closing = number;
  if (channel->openedByName() && channel->mode == ChannelMode::output && !channel->isDevice) {
    flushChannel(run, number, *channel);
  }
  const bool isDevice = channel->isDevice;
  const host::DosReply reply = releaseAndClose(run, number);
  if (reply.carry) raiseError(run, transferFailure(run, isDevice, reply.value));
}

}  // namespace

void openChannel(Run& run, CallSite site, StringValue name, std::uint16_t number,
                 ChannelMode mode) {
  enterService(run, site);
  const std::string text(run.strings.view(name));
  run.state.fileName = text;
  if (number >= 256 || text.empty()) raiseError(run, error::badFileNameOrNumber);
  const auto prefixDevice = devicePrefix(text);
  CanonicalName canonical;
  if (!prefixDevice) {
    canonical = buildCanonicalName(run, text);
    if (canonical.lastHasWildcard) raiseError(run, error::badFileName);
  }
  releaseTemporary(run, name);
  if (number == 0) raiseError(run, error::badFileNameOrNumber);
  if (findChannel(run, number) != nullptr) raiseError(run, error::fileAlreadyOpen);
  if (prefixDevice) return openDevice(run, number, *prefixDevice, mode);

  // Two input channels may share a file; an output channel shares it with none.
  for (const auto& [other, channel] : run.channels.open) {
    const bool bothInput = channel.mode == ChannelMode::input && mode == ChannelMode::input;
    if (channel.openedByName() && channel.canonicalName == canonical.text && !bothInput) {
      raiseError(run, error::fileAlreadyOpen);
    }
  }

  const std::uint16_t handle = openFile(run, canonical.text, mode);
  if (!run.strings.takeRoom(kDiskBufferSize)) {
    run.files.close(handle);
    raiseError(run, error::outOfMemory);
  }
  TextChannel& channel = run.channels.open[number];
  channel.mode = mode;
  channel.handle = handle;
  channel.bufferSize = kDiskBufferSize;
  channel.buffer.resize(kDiskBufferSize);
  channel.canonicalName = std::move(canonical.text);

  const host::DosReply info = run.files.deviceInformation(handle);
  if (!info.carry && (info.value & host::deviceBits::characterDevice) != 0) {
    channel.isDevice = true;
    channel.consoleOutput = (info.value & host::deviceBits::consoleOutput) != 0;
    // A character device takes its bytes one at a time, unchanged.
    run.strings.giveBackRoom(kDiskBufferSize - 1);
    channel.bufferSize = 1;
    const auto raw = static_cast<std::uint16_t>((info.value & 0xFF) | host::deviceBits::rawMode);
    if (run.files.setDeviceInformation(handle, raw).carry) {
      dropChannel(run, number, error::deviceIoError);
    }
  } else if (mode == ChannelMode::output) {
    channel.truncatePending = true;
  }
}

std::int16_t atEnd(Run& run, CallSite site, std::int16_t number) {
  enterService(run, site);
  if (number == 0) {
    if (!run.state.stdinRedirected) raiseError(run, error::badFileNameOrNumber);
    return run.files.inputStatus(0) == 0xFF ? 0 : -1;
  }
  const auto n = static_cast<std::uint16_t>(number);
  TextChannel* channel = n >= 256 ? nullptr : findChannel(run, n);
  if (channel == nullptr) raiseError(run, error::badFileNameOrNumber);
  if (channel->prefixDevice == device::console) raiseError(run, error::badFileMode);
  if (!channel->openedByName()) raiseError(run, error::illegalFunctionCall);
  if (channel->mode == ChannelMode::output) raiseError(run, error::badFileMode);
  if (nextByte(run, *channel) == kEnd) return -1;
  putBack(*channel);
  return 0;
}

StringValue readLine(Run& run, CallSite site, std::int16_t number) {
  enterService(run, site);
  TextChannel& channel = channelOf(run, number);
  if (channel.mode == ChannelMode::output) raiseError(run, error::inputPastEndOfFile);
  if (StringValue line; takeBufferedLine(run, channel, line)) return line;
  int byte = nextByte(run, channel);
  if (byte == kEnd) raiseError(run, error::inputPastEndOfFile);

  LineBuilder line(run);
  bool afterLf = false;
  bool endedByCr = false;
  for (; byte != kEnd; byte = nextByte(run, channel)) {
    if (byte == 0) {
      afterLf = false;
      continue;
    }
    if (byte == kCr && !afterLf) {
      endedByCr = true;
      break;
    }
    line.add(static_cast<std::uint8_t>(byte));
    afterLf = byte == kLf;
    if (!afterLf && channel.openedByName()) takeOrdinaryRun(channel, line);
  }
  // A file's CR may be followed by the LF of a CR LF pair, which belongs to the line end.
  if (endedByCr && channel.openedByName()) {
    byte = nextByte(run, channel);
    if (byte != kEnd && byte != kLf) putBack(channel);
  }
  return line.finish();
}

void writeLine(Run& run, CallSite site, std::int16_t number, StringValue text) {
  enterService(run, site);
  TextChannel& channel = channelOf(run, number);
  if (channel.mode == ChannelMode::input) raiseError(run, error::badFileMode);
  const auto view = run.strings.text(text);
  // A disk file's line that fits in the buffer's free room goes straight in with its CR LF.
  if (channel.openedByName() && !channel.isDevice &&
      channel.position + view.size() + 2 <= channel.bufferSize) {
    std::uint8_t* const at = channel.buffer.data() + channel.position;
    std::copy(view.begin(), view.end(), at);
    at[view.size()] = kCr;
    at[view.size() + 1] = kLf;
    channel.position = static_cast<std::uint16_t>(channel.position + view.size() + 2);
    releaseTemporary(run, text);
    return;
  }
  std::vector<std::uint8_t>& bytes = run.channels.lineBytes;
  bytes.assign(view.begin(), view.end());
  releaseTemporary(run, text);
  if (!channel.openedByName()) return writeDeviceLine(run, channel, bytes);

  if (channel.isDevice) std::erase(bytes, kEndOfFileMark);
  bytes.push_back(kCr);
  bytes.push_back(kLf);
  const auto n = static_cast<std::uint16_t>(number);
  putBytes(run, n, channel, bytes);
  if (channel.isDevice) flushChannel(run, n, channel);
}

void closeChannel(Run& run, CallSite site, std::int16_t number) {
  enterService(run, site);
  closeOne(run, static_cast<std::uint16_t>(number));
}

void closeAllChannels(Run& run) {
  while (!run.channels.open.empty())
    closeOne(run, run.channels.open.begin()->first);
}

void abandonClose(Run& run) {
  const std::uint16_t number = run.channels.closing;
  run.channels.closing = 0;
  releaseAndClose(run, number);
}

}  // namespace quib
