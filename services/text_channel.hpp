// The text file channel: files and devices opened on file numbers 1 to 255, read and written as
// lines ending in CR LF, through 512-byte buffers lent by the string space.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "services/call_site.hpp"
#include "services/strings.hpp"

namespace quib {

struct Run;

enum class ChannelMode : std::uint8_t { input = 1, output = 2 };

inline constexpr std::uint16_t kDiskBufferSize = 512;
inline constexpr std::uint8_t kEndOfFileMark = 0x1A;

struct TextChannel {
  ChannelMode mode = ChannelMode::input;
  std::uint16_t handle = 0;
  std::uint8_t prefixDevice = 0;  // the device of a prefix such as KYBD:, 0 for a file name
  bool moreData = true;
  bool isDevice = false;       // the handle opened by name is a character device (NUL, CON)
  bool consoleOutput = false;  // the handle is the console output device
  bool truncatePending = false;
  std::uint16_t bufferSize = 0;  // 512 disk file, 1 character device, 0 device prefix
  std::uint16_t fillCount = 0;
  std::uint16_t position = 0;
  std::vector<std::uint8_t> buffer;
  std::string canonicalName;

  // Opened through a file name, so it holds a DOS handle; a device-prefix channel holds none.
  bool openedByName() const { return prefixDevice == 0; }
};

struct ChannelTable {
  std::map<std::uint16_t, TextChannel> open;  // by file number
  std::uint16_t closing = 0;                  // the number whose close is in progress, or 0
  // The bytes of the line being read or written, kept from line to line so that lines cost no
  // allocation of their own.
  std::vector<std::uint8_t> lineBytes;
};

void openChannel(Run& run, CallSite site, StringValue name, std::uint16_t number, ChannelMode mode);
// -1 when the input channel holds no more data, 0 otherwise; number 0 is standard input.
std::int16_t atEnd(Run& run, CallSite site, std::int16_t number);
// The next line of an input channel, without its line end, as a new temporary.
StringValue readLine(Run& run, CallSite site, std::int16_t number);
// The text and a line end to an output channel.
void writeLine(Run& run, CallSite site, std::int16_t number, StringValue text);
// Closes the channel of the number; a number without one is passed over.
void closeChannel(Run& run, CallSite site, std::int16_t number);
void closeAllChannels(Run& run);

// Called by the critical-error handler: a close in progress ends with the handle closed and the
// channel released.
void abandonClose(Run& run);

}  // namespace quib
