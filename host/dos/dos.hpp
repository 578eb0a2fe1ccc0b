// The DOS services the run-time stands on, in two halves: Dos is the process, the keyboard, the
// console and the standard handles; DosFiles is the file system, its handles, drives and
// directories. Services speak to DOS only through these interfaces; host/dos/posix_dos.* and
// host/dos/posix_files.* implement them on Linux, tests replace them with scripted doubles.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quib::host {

struct DosVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
};

// What a DOS call hands back: carry clear and a result, or carry set and a DOS error code.
struct DosReply {
  bool carry = false;
  std::uint16_t value = 0;

  static DosReply ok(std::uint16_t result) { return {false, result}; }
  static DosReply error(std::uint16_t dosError) { return {true, dosError}; }
};

// Access codes of function 3Dh (sharing bits always 0).
enum class Access : std::uint8_t { readOnly = 0, writeOnly = 1 };

// A critical error as DOS reports it through interrupt 24h.
struct CriticalError {
  std::uint8_t code = 0;   // the error code (low byte of DI)
  bool diskError = false;  // a disk error rather than a character-device error
};

// Installed by the run frame; DOS calls it from inside the failing call. It never returns into
// that call: it raises a run-time error.
class CriticalErrorHandler {
 public:
  virtual ~CriticalErrorHandler() = default;
  [[noreturn]] virtual void criticalError(const CriticalError& error) = 0;
};

// Device-information bits of function 44h, subfunction 00h.
namespace deviceBits {
inline constexpr std::uint16_t consoleInput = 0x0001;
inline constexpr std::uint16_t consoleOutput = 0x0002;
inline constexpr std::uint16_t nullDevice = 0x0004;
inline constexpr std::uint16_t rawMode = 0x0020;
inline constexpr std::uint16_t characterDevice = 0x0080;
}  // namespace deviceBits

// A run-time error the run has reported, with what the run knows of it, for the host's own
// account of it: what the user running can act on, in the host's terms.
struct ReportedFailure {
  std::uint16_t number = 0;   // the run-time error number
  std::string_view message;   // its text in the report
  std::string_view fileName;  // the name the run was last given to open, as given; may be empty
  // What the failing service knew: the text it could not read as a number (13, 6) or the name
  // component that is not a DOS name (64); empty otherwise.
  std::string_view note;
};

// The standard handles the run asks about: 0 and 1.
enum class StandardHandle : std::uint16_t { input = 0, output = 1 };

class Dos {
 public:
  virtual ~Dos() = default;

  // --- process ---
  virtual DosVersion version() = 0;                             // function 30h
  virtual std::span<const std::uint8_t> commandTailArea() = 0;  // the bytes at PSP offset 81h
  virtual std::optional<std::string> environmentValue(std::string_view name) = 0;
  virtual std::uint32_t memoryAvailable() = 0;  // 48h, BX = FFFFh: bytes DOS can give the program
  // For the rest of the run Ctrl-C and Ctrl-Break end nothing, a write to a reader that has gone
  // or past a file-size limit fails as a write, and a termination signal first gives back the
  // terminal and removes an unfinished replacement. A host whose signals can fail to be set up
  // does it before the run instead, when its process starts, where a failure still refuses the
  // start with nothing written: then its part here is already done.
  virtual void setUpSignals() = 0;

  // --- console and keyboard ---
  virtual void directConsoleOutput(std::uint8_t byte) = 0;  // function 06h
  virtual void keyPromptPause() = 0;                        // the busy pause before the key read
  virtual std::uint8_t flushKeyboardAndReadKey() = 0;       // function 0Ch, AL = 07h: raw, no echo
  virtual void flushKeyboard() = 0;                         // function 0Ch, AL = 00h

  // --- standard handles ---
  // Function 40h on handle 1.
  virtual DosReply writeStandardOutput(const std::uint8_t* bytes, std::uint16_t count) = 0;
  virtual DosReply standardDeviceInformation(StandardHandle handle) = 0;  // 44h/00h

  // --- the host's own ---
  // The run has written the report of `failure`; nothing of what DOS shows changes.
  virtual void failureReported(const ReportedFailure& failure) = 0;
  // The run tells the user of an outcome DOS shows nothing of, concerning the file named
  // `fileName` as the run was given it; nothing of what DOS shows changes.
  virtual void noteForUser(std::string_view fileName, std::string_view text) = 0;
};

// The handle calls take the handles that open and create answered; only inputStatus also takes
// handle 0, standard input.
class DosFiles {
 public:
  virtual ~DosFiles() = default;

  // --- file handles ---
  virtual void setCriticalErrorHandler(CriticalErrorHandler* handler) = 0;
  virtual DosReply open(const std::string& canonicalName, Access access) = 0;  // 3Dh
  virtual DosReply create(const std::string& canonicalName) = 0;               // 3Ch, attribute 0
  virtual DosReply close(std::uint16_t handle) = 0;                            // 3Eh
  virtual DosReply read(std::uint16_t handle, std::uint8_t* buffer, std::uint16_t count) = 0;
  // Function 40h; a count of 0 cuts the file at the current position.
  virtual DosReply write(std::uint16_t handle, const std::uint8_t* bytes, std::uint16_t count) = 0;
  virtual DosReply deviceInformation(std::uint16_t handle) = 0;                         // 44h/00h
  virtual DosReply setDeviceInformation(std::uint16_t handle, std::uint16_t info) = 0;  // 44h/01h
  // 44h/06h: FFh while input is ready; handle 0 is standard input.
  virtual std::uint8_t inputStatus(std::uint16_t handle) = 0;

  // --- drives and directories ---
  virtual std::uint8_t currentDrive() = 0;                      // 19h: 0 is A
  virtual std::uint16_t diskFreeSpace(std::uint8_t drive) = 0;  // 36h: 1 is A; FFFFh no drive
  // 47h: the current directory of a drive (1 is A) without drive or leading "\"; none on failure.
  virtual std::optional<std::string> currentDirectory(std::uint8_t drive) = 0;
  virtual std::uint16_t extendedError() = 0;  // 59h
  virtual void diskReset() = 0;               // 0Dh
  // The end of the run begins (its channels are closed): what it holds of files for sharing is
  // given up, before the run can wait for a key or a reader of its output.
  virtual void releaseFileLocks() = 0;
};

}  // namespace quib::host
