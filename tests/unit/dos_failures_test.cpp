#include <string>

#include <gtest/gtest.h>

#include "host/dos/dos_errors.hpp"
#include "services/dos_failures.hpp"
#include "services/text_channel.hpp"
#include "tests/support/run_harness.hpp"

namespace quib {
namespace {

using test::MemoryFiles;
using test::raisedBy;
using Call = MemoryFiles::Call;
using Fault = MemoryFiles::Fault;
using Kind = Fault::Kind;
using namespace host::dosError;
using namespace host::criticalCode;

constexpr CallSite kSite{0x0200};
// The version decides how much detail is used: a refused open with a sharing violation is
// permissionDenied on 3.30 but pathFileAccessError on 2.10, where the extended error plays no
// part.
constexpr host::DosVersion kDos2{2, 10};
constexpr host::DosVersion kDos3{3, 30};
// The tests open "data.txt", which the in-memory files resolve to this full path.
const std::string kPath = "C:\\WORK\\DATA.TXT";

class DosFailuresTest : public ::testing::Test {
 protected:
  // `run` and `files` below are references into the harness, so it has to be declared before them.
  test::RunHarness h;
  quib::Run& run = h.run;
  MemoryFiles& files = h.dos.files;

  void reset(host::DosVersion version) {
    // Has to come first: open channels hold handles of the files that the next line replaces.
    closeAllChannels(run);
    // Assigning a new object drops old faults, handles and created files, while the `files`
    // reference stays valid. The critical error handler goes with the old object and is set again
    // below.
    files = MemoryFiles{h.dos.events};
    files.criticalHandler = &run.criticalErrors;
    files.put(kPath, "line\r\n");
    run.state.dosVersion = version;
  }
  void open(const std::string& name, ChannelMode mode) {
    openChannel(run, kSite, makeTemporary(run, name), 1, mode);
  }
  void write(const std::string& text) { writeLine(run, kSite, 1, makeTemporary(run, text)); }
};

// A call that fails with the carry flag set. `nth` counts calls of that kind from 1, and
// `extended` is the further detail that DOS 3 can be asked for.
Fault carry(Call call, int nth, std::uint16_t dosError, std::uint16_t extended = 0) {
  Fault f;
  f.call = call;
  f.nth = nth;
  f.dosError = dosError;
  f.extendedError = extended;
  return f;
}

// Output to a missing file takes three calls: an open that finds nothing, a create, and a second
// open. That is why the "reopen" rows plant their fault on open number 2. Codes without a meaning
// of their own depend on the mode: code 12 gives fileNotFound on input and tooManyFiles on output.
TEST_F(DosFailuresTest, OpeningADiskFile) {
  constexpr ChannelMode in = ChannelMode::input;
  constexpr ChannelMode out = ChannelMode::output;
  // The first open is of "data.txt", which exists, or of "new.txt", which is created on output.
  const struct {
    const char* row;
    host::DosVersion version;
    const char* name;
    ChannelMode mode;
    Fault fault;
    ErrorNumber raised;
  } cases[] = {
      {"open 3", kDos3, "data.txt", in, carry(Call::open, 1, pathNotFound), error::pathNotFound},
      {"open 3 out", kDos3, "data.txt", out, carry(Call::open, 1, pathNotFound),
       error::pathNotFound},
      {"open 4", kDos3, "data.txt", in, carry(Call::open, 1, tooManyOpenFiles),
       error::tooManyFiles},
      {"open 4 out", kDos3, "data.txt", out, carry(Call::open, 1, tooManyOpenFiles),
       error::tooManyFiles},
      {"open 5 sharing", kDos3, "data.txt", in,
       carry(Call::open, 1, accessDenied, sharingViolation), error::permissionDenied},
      {"open 5 lock", kDos3, "data.txt", out, carry(Call::open, 1, accessDenied, lockViolation),
       error::permissionDenied},
      {"open 5 other", kDos3, "data.txt", out, carry(Call::open, 1, accessDenied, accessDenied),
       error::pathFileAccessError},
      {"open 5 DOS 2", kDos2, "data.txt", in, carry(Call::open, 1, accessDenied, sharingViolation),
       error::pathFileAccessError},
      {"open other in", kDos3, "data.txt", in, carry(Call::open, 1, 12), error::fileNotFound},
      {"open other out", kDos3, "data.txt", out, carry(Call::open, 1, 12), error::tooManyFiles},
      {"create 5 DOS 2", kDos2, "new.txt", out, carry(Call::create, 1, accessDenied),
       error::tooManyFiles},
      {"create 5 no entry", kDos3, "new.txt", out,
       carry(Call::create, 1, accessDenied, cannotMakeEntry), error::tooManyFiles},
      {"create 5", kDos3, "new.txt", out, carry(Call::create, 1, accessDenied, accessDenied),
       error::pathFileAccessError},
      {"create 2", kDos3, "new.txt", out, carry(Call::create, 1, fileNotFound),
       error::fileNotFound},
      {"create other", kDos3, "new.txt", out, carry(Call::create, 1, pathNotFound),
       error::tooManyFiles},
      {"reopen 5", kDos3, "new.txt", out, carry(Call::open, 2, accessDenied, sharingViolation),
       error::permissionDenied},
      {"reopen 5 DOS 2", kDos2, "new.txt", out,
       carry(Call::open, 2, accessDenied, sharingViolation), error::pathFileAccessError},
      {"reopen 2", kDos3, "new.txt", out, carry(Call::open, 2, fileNotFound), error::fileNotFound},
      {"reopen other", kDos3, "new.txt", out, carry(Call::open, 2, tooManyOpenFiles),
       error::tooManyFiles},
  };
  for (const auto& c : cases) {
    // A fresh set for each row, so that a "new.txt" created by one row does not exist for the
    // next. Faults are planted after it because it replaces the files.
    reset(c.version);
    files.faults = {c.fault};
    EXPECT_EQ(raisedBy([&] { open(c.name, c.mode); }), c.raised) << c.row;
    EXPECT_TRUE(run.channels.open.empty()) << c.row;
    // A failed open for output must not have cut the existing file.
    EXPECT_EQ(files.contents(kPath), "line\r\n") << c.row;
  }
  reset(kDos3);
  EXPECT_EQ(raisedBy([&] { open("none.txt", ChannelMode::input); }), error::fileNotFound);
}

TEST_F(DosFailuresTest, ReadWriteAndCloseWithCarry) {
  const struct {
    const char* row;
    host::DosVersion version;
    ChannelMode mode;
    Fault fault;
    ErrorNumber raised;
    bool channelStays;
  } cases[] = {
      {"read", kDos3, ChannelMode::input, carry(Call::read, 1, accessDenied, lockViolation),
       error::permissionDenied, true},
      {"read DOS 2", kDos2, ChannelMode::input, carry(Call::read, 1, accessDenied, lockViolation),
       error::pathFileAccessError, true},
      {"write", kDos3, ChannelMode::output, carry(Call::write, 2, accessDenied, accessDenied),
       error::pathFileAccessError, true},
      {"cut", kDos3, ChannelMode::output, carry(Call::write, 1, accessDenied, sharingViolation),
       error::permissionDenied, true},
      {"host disk full", kDos3, ChannelMode::output,
       carry(Call::write, 1, host::dosError::handleDiskFull), error::diskFull, false},
  };
  for (const auto& c : cases) {
    reset(c.version);
    files.faults = {c.fault};
    // Outside raisedBy because the open itself has to succeed; the fault belongs to the operation
    // after it.
    open("data.txt", c.mode);
    const ErrorNumber raised = raisedBy([&] {
      if (c.mode == ChannelMode::input) {
        // Asking for the end of the file needs data, so this makes the first read.
        atEnd(run, kSite, 1);
      } else {
        write(std::string(600, 'x'));  // fills the buffer: the cut, then a write
      }
    });
    EXPECT_EQ(raised, c.raised) << c.row;
    // Of these failures only the full disk gives up the channel and its handle; after the others
    // it stays open.
    EXPECT_EQ(run.channels.open.count(1) == 1, c.channelStays) << c.row;
    EXPECT_EQ(files.openHandles(), c.channelStays ? 1u : 0u) << c.row;
  }
}

TEST_F(DosFailuresTest, FailuresDuringACloseReleaseTheChannel) {
  const struct {
    const char* row;
    Fault fault;
    ErrorNumber raised;
  } cases[] = {
      {"flush", carry(Call::write, 2, accessDenied, accessDenied), error::pathFileAccessError},
      {"close", carry(Call::close, 1, accessDenied, sharingViolation), error::permissionDenied},
  };
  for (const auto& c : cases) {
    reset(kDos3);
    open("data.txt", ChannelMode::output);
    write("abc");
    // Planted after the write, because "abc" waits in the buffer until the close. The close cuts
    // the file with write 1 and sends the text with write 2, then closes the handle.
    files.faults = {c.fault};
    EXPECT_EQ(raisedBy([&] { closeChannel(run, kSite, 1); }), c.raised) << c.row;
    EXPECT_TRUE(run.channels.open.empty()) << c.row;
    EXPECT_EQ(files.openHandles(), 0u) << c.row;
    // Not guarded by raisedBy: an error here would fail the test.
    open("data.txt", ChannelMode::input);  // the number is free again
  }
}

TEST_F(DosFailuresTest, ShortWrites) {
  // A short write is no DOS error: the call succeeds, hence code 0, but reports fewer bytes than
  // asked for.
  auto shortWrite = [](std::uint16_t written) {
    Fault f = carry(Call::write, 2, 0);
    f.kind = Kind::shortWrite;
    f.written = written;
    return f;
  };
  // What a shortfall means depends on the target: a full disk for a file, an I/O error for a
  // character device, and nothing at all for the console.
  const struct {
    const char* row;
    std::uint16_t deviceInformation;
    std::uint16_t written;
    ErrorNumber raised;
  } cases[] = {
      {"disk file", 0, 100, error::diskFull},
      {"character device", host::deviceBits::characterDevice, 0, error::deviceIoError},
      {"console one short", host::deviceBits::characterDevice | host::deviceBits::consoleOutput, 0,
       0},
  };
  for (const auto& c : cases) {
    reset(kDos3);
    files.files[kPath].deviceInformation = c.deviceInformation;
    // A device takes a write per byte: the second write is the "\r" of the line end.
    files.faults = {shortWrite(c.written)};
    open("data.txt", ChannelMode::output);
    EXPECT_EQ(raisedBy([&] { write(std::string(600, 'x')); }), c.raised) << c.row;
    // Both errors release the channel; the ignored shortfall on the console keeps it.
    EXPECT_EQ(run.channels.open.empty(), c.raised != 0) << c.row;
  }
  // After the short write the file holds what was written, and the end of the run leaves it.
  reset(kDos3);
  files.faults = {shortWrite(100)};
  open("data.txt", ChannelMode::output);
  EXPECT_EQ(raisedBy([&] { write(std::string(600, 'x')); }), error::diskFull);
  // The channel is already gone, so nothing more of the 600 characters is written here.
  closeAllChannels(run);
  EXPECT_EQ(files.contents(kPath), std::string(100, 'x'));
}

// The flag beside each critical code tells disks from devices: notReady is diskNotReady with true
// and deviceTimeout with false. On DOS 3 a sharing or lock violation in the extended error
// outranks the critical code; on DOS 2 the code alone counts.
TEST_F(DosFailuresTest, CriticalErrors) {
  const struct {
    const char* row;
    host::DosVersion version;
    std::uint16_t extended;
    host::CriticalError critical;
    ErrorNumber raised;
  } cases[] = {
      {"sharing", kDos3, sharingViolation, {generalFailure, true}, error::permissionDenied},
      {"lock", kDos3, lockViolation, {notReady, false}, error::permissionDenied},
      {"sharing on DOS 2", kDos2, sharingViolation, {generalFailure, true}, error::deviceIoError},
      {"write-protected", kDos3, 19, {writeProtected, true}, error::permissionDenied},
      {"unknown unit", kDos3, 20, {unknownUnit, true}, error::deviceUnavailable},
      {"out of paper", kDos3, 28, {outOfPaper, false}, error::outOfPaper},
      {"write fault", kDos3, 29, {writeFault, true}, error::deviceFault},
      {"disk not ready", kDos3, 21, {notReady, true}, error::diskNotReady},
      {"unknown media", kDos3, 26, {unknownMedia, true}, error::diskMediaError},
      {"device not ready", kDos3, 21, {notReady, false}, error::deviceTimeout},
      {"device unknown media", kDos3, 26, {unknownMedia, false}, error::deviceIoError},
      {"general failure", kDos3, 31, {generalFailure, true}, error::deviceIoError},
  };
  for (const auto& c : cases) {
    reset(c.version);
    files.lastError = c.extended;
    // Cleared so that a "diskReset" found below can only come from this call.
    h.dos.events.clear();
    EXPECT_EQ(criticalErrorNumber(run, c.critical), c.raised) << c.row;
    // Only the write-protected disk is followed by a disk reset. This local name hides the
    // fixture's reset() for the rest of the loop body.
    const bool reset = !h.dos.events.empty() && h.dos.events.back() == "diskReset";
    EXPECT_EQ(reset, std::string(c.row) == "write-protected") << c.row;
  }
}

TEST_F(DosFailuresTest, CriticalErrorInsideACloseReleasesTheChannel) {
  // The failure reaches the run through the critical error handler that reset() installed, not as
  // a carry with a DOS code.
  auto critical = [](Call call, int nth) {
    Fault f = carry(call, nth, 0);
    f.kind = Kind::critical;
    f.critical = {writeFault, true};
    return f;
  };
  const struct {
    const char* row;
    Fault fault;
  } cases[] = {{"flush", critical(Call::write, 2)}, {"close", critical(Call::close, 1)}};
  for (const auto& c : cases) {
    reset(kDos3);
    open("data.txt", ChannelMode::output);
    write("abc");
    files.faults = {c.fault};
    EXPECT_EQ(raisedBy([&] { closeChannel(run, kSite, 1); }), error::deviceFault) << c.row;
    EXPECT_TRUE(run.channels.open.empty()) << c.row;
    // The handle is gone even where the close call itself was the one that failed.
    EXPECT_EQ(files.openHandles(), 0u) << c.row;
  }
  // Outside a close the channel stays.
  reset(kDos3);
  open("data.txt", ChannelMode::input);
  files.faults = {critical(Call::read, 1)};
  EXPECT_EQ(raisedBy([&] { atEnd(run, kSite, 1); }), error::deviceFault);
  EXPECT_EQ(run.channels.open.size(), 1u);
}

}  // namespace
}  // namespace quib
