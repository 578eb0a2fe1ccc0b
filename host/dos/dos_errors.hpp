// DOS error codes, extended errors and critical-error codes, and the one table that turns the
// host's errno values into them.
#pragma once

#include <cstdint>

namespace quib::host {

namespace dosError {
inline constexpr std::uint16_t fileNotFound = 2;
inline constexpr std::uint16_t pathNotFound = 3;
inline constexpr std::uint16_t tooManyOpenFiles = 4;
inline constexpr std::uint16_t accessDenied = 5;
inline constexpr std::uint16_t invalidHandle = 6;
inline constexpr std::uint16_t sharingViolation = 32;
inline constexpr std::uint16_t lockViolation = 33;
// The disk is full: a file whose replacement cannot be written or made durable for want of room
// (a full disk, a quota, a file-size limit) fails its cut or its close with this code.
inline constexpr std::uint16_t handleDiskFull = 39;
inline constexpr std::uint16_t cannotMakeEntry = 82;
}  // namespace dosError

namespace criticalCode {
inline constexpr std::uint8_t writeProtected = 0x00;
inline constexpr std::uint8_t unknownUnit = 0x01;
inline constexpr std::uint8_t notReady = 0x02;
inline constexpr std::uint8_t unknownMedia = 0x07;
inline constexpr std::uint8_t outOfPaper = 0x09;
inline constexpr std::uint8_t writeFault = 0x0A;
inline constexpr std::uint8_t readFault = 0x0B;
inline constexpr std::uint8_t generalFailure = 0x0C;
}  // namespace criticalCode

// How one host failure reaches the DOS caller.
struct HostFailure {
  enum class Kind : std::uint8_t {
    dosError,    // the call returns with carry set and `code`
    critical,    // the critical-error handler is called with `code` (a disk error)
    shortWrite,  // a write stops short; a cut or a close fails with handleDiskFull
  };
  Kind kind = Kind::dosError;
  std::uint8_t code = 0;
  std::uint16_t extendedError = 0;  // what function 59h reports afterwards
};

// The errno table. `missingIsPath` tells whether ENOENT concerns a directory on the way (DOS
// error 3) or the file itself (DOS error 2).
HostFailure mapErrno(int error, bool missingIsPath);

}  // namespace quib::host
