// DOS on Linux: the process, the keyboard and file handles on POSIX.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/display/display.hpp"
#include "host/dos/dos.hpp"
#include "host/dos/posix_files.hpp"

namespace quib::host {

// The process is made ready for a run before any host object exists, so that a step that fails
// refuses the start with nothing written or touched. Each answers 0 or the errno that stopped it.

// A standard handle that is closed when the process starts is opened on /dev/null first, so that
// no file of the run lands on handle 0, 1 or 2.
int reopenClosedStandardHandles();

// For the rest of the process Ctrl-C ends nothing, a write to a reader that has gone or past a
// file-size limit fails as a write, and SIGTERM, SIGHUP and SIGQUIT first give back the terminal
// and remove an unfinished replacement (each stays ignored where the process started so).
int takeOverSignals();

// Writes the bytes to standard output at once, before the DOS host exists: a failure met then, or
// the text of an option. Answers 0 or the errno that stopped the write.
int writeStandardOutputAtOnce(std::string_view bytes);

class PosixDos : public Dos {
 public:
  // `commandTail` is the tail as DOS would store it, without its closing carriage return.
  explicit PosixDos(const std::string& commandTail);
  ~PosixDos() override;

  // The run's file handles, drives and directories.
  DosFiles& files() { return files_; }

  DosVersion version() override { return {5, 0}; }
  std::span<const std::uint8_t> commandTailArea() override { return tailArea_; }
  std::optional<std::string> environmentValue(std::string_view name) override;
  std::uint32_t memoryAvailable() override { return 65536; }
  // The process took its signals over before this host was made (takeOverSignals).
  void setUpSignals() override {}

  // The display on the same terminal: what it has drawn goes out before DOS writes to the
  // console, opens a file or reads a key. The host keeps it to the end of the process, when its
  // lines for standard error go out below the screen.
  void useDisplay(std::unique_ptr<DisplayAdapter> display) { display_ = std::move(display); }
  DisplayAdapter& display() { return *display_; }

  // Redirected standard output (not a terminal) is kept in a block and written when the block
  // is full, before a file is opened or created, before a key is read and when the process ends:
  // the bytes and their order are the same as byte-by-byte writes, also against a file of the run
  // that standard output is redirected to, and their failures stay as unchecked. On a terminal
  // every write goes out at once, so nothing is reordered against the display on that terminal.
  void flushStandardOutput();

  void directConsoleOutput(std::uint8_t byte) override;
  void keyPromptPause() override;
  std::uint8_t flushKeyboardAndReadKey() override;
  void flushKeyboard() override;

  DosReply writeStandardOutput(const std::uint8_t* bytes, std::uint16_t count) override;
  DosReply standardDeviceInformation(StandardHandle handle) override;

  // The account of the failure goes to standard error when the process ends, after what is
  // left of standard output and once the run has given the screen back.
  void failureReported(const ReportedFailure& failure) override;
  // A note goes to standard error with the notes of the file host, after the failure lines.
  void noteForUser(std::string_view fileName, std::string_view text) override;

 private:
  // The file host in order with the terminal: what the display has drawn reaches the terminal
  // before a read or write of CON, and before the run can wait for another program's lock on a
  // file it opens or creates, the screen shows what has been drawn and redirected output has been
  // written. Each call begins by clearing the failure note, so a note is always of the last call
  // that failed or wrote short.
  class Files final : public PosixFiles {
   public:
    explicit Files(PosixDos& dos);
    DosReply open(const std::string& canonicalName, Access access) override;
    DosReply create(const std::string& canonicalName) override;
    DosReply read(std::uint16_t handle, std::uint8_t* buffer, std::uint16_t count) override;
    DosReply write(std::uint16_t handle, const std::uint8_t* bytes, std::uint16_t count) override;
    DosReply close(std::uint16_t handle) override;
    std::uint16_t diskFreeSpace(std::uint8_t drive) override;
    std::optional<std::string> currentDirectory(std::uint8_t drive) override;

   private:
    // What the display has drawn goes out first when `handle` is CON.
    void flushDisplayBefore(std::uint16_t handle);
    PosixDos& dos_;
  };

  // The command tail as the user typed it.
  std::string_view typedTail() const;
  // Whether handle 1 is a terminal, learned with its first write or its device information.
  bool standardOutputIsTerminal();
  // What the display has drawn reaches the terminal before anything else does: a write to
  // standard output, a key read, or a read or write of CON.
  void flushDisplay();
  // Before the run can wait (for another program's lock on a file it opens, for a key), the
  // screen shows what has been drawn and redirected output has been written.
  void flushBeforeWaiting();
  // Before lines of the host's own on the terminal the screen is drawn on: they start on a row
  // of their own, below everything the screen shows, so that they overwrite none of it.
  void startBelowTheScreen();

  std::vector<std::uint8_t> tailArea_;
  std::optional<bool> outputIsTerminal_;
  bool outputEndsALine_ = true;  // the last byte written to standard output on a terminal
  // CON was read or written as a file: the terminal took echoed and written lines the display
  // does not follow.
  bool consoleReadOrWritten_ = false;
  std::array<std::uint8_t, 4096> pendingOutput_{};
  std::size_t pendingCount_ = 0;
  std::unique_ptr<DisplayAdapter> display_;
  std::string failureLines_;  // for standard error, one line a report
  Files files_{*this};
};

}  // namespace quib::host
