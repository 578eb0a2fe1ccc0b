#include <string>

#include <gtest/gtest.h>

#include "services/file_names.hpp"
#include "tests/support/run_harness.hpp"

namespace quib {
namespace {

using test::raisedBy;

// The harness's DOS: current drive C, current directory WORK, only drive C exists.
class FileNamesTest : public ::testing::Test {
 protected:
  test::RunHarness h;

  std::string canonical(const std::string& name) { return buildCanonicalName(h.run, name).text; }
  ErrorNumber failure(const std::string& name) {
    return raisedBy([&] { buildCanonicalName(h.run, name); });
  }
};

TEST_F(FileNamesTest, NamesThatBuild) {
  const struct {
    const char* name;
    const char* canonical;
  } cases[] = {
      {"userinfo.dat", "C:\\WORK\\USERINFO.DAT"},
      {"userinfo.dat ", "C:\\WORK\\USERINFO.DAT"},  // the blank is a fourth extension character
      {"data ", "C:\\WORK\\DATA "},                 // a blank is kept where it fits
      {"longfilename", "C:\\WORK\\LONGFILE.NAM"},   // ninth character behind an inserted "."
      {"name.text", "C:\\WORK\\NAME.TEX"},
      {"a\\..\\b", "C:\\WORK\\B"},
      {".\\x", "C:\\WORK\\X"},
      {"..\\f", "C:\\F"},        // ".." climbs out of the current directory
      {"a/b", "C:\\WORK\\A/B"},  // separators stay as typed
      {"\\wc30\\wcwork\\node1\\userinfo.dat", "C:\\WC30\\WCWORK\\NODE1\\USERINFO.DAT"},
      {"c:x", "C:\\WORK\\X"},
      {"C:\\", "C:\\"},
      {"\\a\\.", "C:\\A\\"},
      {"\\a\\b\\..", "C:\\A\\"},
      {"caf\xe9", "C:\\WORK\\CAF\xe9"},  // bytes of 80h and above are not raised
      {"a*b?", "C:\\WORK\\A*B?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(canonical(c.name), c.canonical) << c.name;
}

// A bad file name notes the typed component that is not a DOS name, for the host to name it.
TEST_F(FileNamesTest, NamesThatFail) {
  const struct {
    std::string name;
    ErrorNumber raised;
    std::string component = "";
  } cases[] = {
      // The typed "." meets the inserted one.
      {"longfilename.txt", error::badFileName, "longfilename.txt"},
      {"\\x\\..\\..\\f", error::badFileName, ".."},
      {"\\..", error::badFileName, ".."},
      // Refused before the extension drops it.
      {"USERINFO.DAT +", error::badFileName, "USERINFO.DAT +"},
      {"c:b:c", error::badFileName, "b:c"},
      {"ab:", error::badFileName, "ab:"},
      {"a.b.c", error::badFileName, "a.b.c"},
      {"...", error::badFileName, "..."},
      {".x", error::badFileName, ".x"},
      {"..x", error::badFileName, "..x"},
      {"\\home\\..x\\f", error::badFileName, "..x"},
      {"a\x01", error::badFileName, "a\x01"},
      {"a|b", error::badFileName, "a|b"},
      {"a[b", error::badFileName, "a[b"},
      {"a[b\\c", error::badFileName, "a[b"},
      {"a\"b", error::badFileName, "a\"b"},
      {"d:x", error::deviceUnavailable},
      {"@:x", error::deviceUnavailable},  // the letter before A
  };
  for (const auto& c : cases) {
    h.run.state.failureNote.clear();
    EXPECT_EQ(failure(c.name), c.raised) << c.name;
    EXPECT_EQ(h.run.state.failureNote, c.component) << c.name;
  }
}

TEST_F(FileNamesTest, TheLengthIsTestedAfterEveryCharacter) {
  // "C:\" and 126 characters make 129: the longest name.
  std::string name = "\\";
  while (name.size() < 127)
    name += "ABCDEFGH\\";
  name.resize(127);
  EXPECT_EQ(canonical(name).size(), 129u);
  EXPECT_EQ(failure(name + "X"), error::badFileName);
  // 129 characters at the end, but 130 before ".." removes a component: refused.
  std::string deep = "\\";
  for (int i = 0; i < 63; ++i)
    deep += "A\\";
  EXPECT_EQ(canonical(deep).size(), 129u);
  EXPECT_EQ(failure(deep + "B\\.."), error::badFileName);
  // The "." that the 8.3 rule inserts counts as well.
  std::string prefix = "\\";
  for (int i = 0; i < 58; ++i)
    prefix += "A\\";
  prefix += "\\";  // an empty component: "C:" and 118 characters
  EXPECT_EQ(canonical(prefix + "ABCDEFG.I").size(), 129u);
  EXPECT_EQ(failure(prefix + "ABCDEFGHI"), error::badFileName);
}

TEST_F(FileNamesTest, WildcardMarksTheLastComponentOnly) {
  EXPECT_TRUE(buildCanonicalName(h.run, "a?.dat").lastHasWildcard);
  EXPECT_FALSE(buildCanonicalName(h.run, "a*\\b.dat").lastHasWildcard);
}

TEST_F(FileNamesTest, UnreadableCurrentDirectoryIsDeviceUnavailable) {
  test::FakeDos dos;
  struct NoDirectory : test::MemoryFiles {
    using MemoryFiles::MemoryFiles;
    std::optional<std::string> currentDirectory(std::uint8_t) override { return std::nullopt; }
  } files{dos.events};
  host::HeadlessDisplay display;
  host::Host host{dos, files, display};
  quib::Run run(host);
  EXPECT_EQ(raisedBy([&] { buildCanonicalName(run, "x"); }), error::deviceUnavailable);
  EXPECT_EQ(buildCanonicalName(run, "\\x").text, "C:\\X");  // a full path asks for none
}

TEST(DevicePrefixTest, PrefixesAndTheirCodes) {
  const struct {
    const char* name;
    std::optional<std::uint8_t> code;
  } cases[] = {
      {"KYBD:", device::keyboard}, {"scrn:anything", device::screen}, {"Cons:", device::console},
      {"COM1:", device::com1},     {"com2:", device::com2},           {"LPT1:", device::lpt1},
      {"lpt2:", device::lpt2},     {"LPT3:", device::lpt3},           {"pipe:", device::pipe},
      {"KYBD", std::nullopt},      {"KYBDX:", std::nullopt},          {"COM3:", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(devicePrefix(c.name), c.code) << c.name;
}

}  // namespace
}  // namespace quib
