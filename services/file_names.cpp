#include "services/file_names.hpp"

#include <array>

#include "host/dos/characters.hpp"
#include "services/run.hpp"

namespace quib {

namespace {

using host::isPathSeparator;
using host::upper;

// The component being built: its "." form, its 8.3 counts and its wildcard mark.
struct Component {
  std::size_t start = 0;  // index in the name of its first character
  int dots = 0;           // 1 or 2 while the component is "." or ".."
  host::ComponentRule rule;
  bool wildcard = false;
};

class NameBuilder {
 public:
  NameBuilder(Run& run, std::string_view typed) : run_(run), typed_(typed) {}

  std::string& out() { return out_; }

  void append(std::uint8_t c) {
    out_.push_back(static_cast<char>(c));
    if (out_.size() > kCanonicalNameLimit) refuse();
  }

  // Character `at` of the name the caller typed, after the drive and directory.
  void add(std::size_t at) {
    at_ = at;
    const std::uint8_t c = upper(typedAt(at));
    append(c);
    if (isPathSeparator(c)) return endComponent();
    if (c == '.') return addDot();
    if (part_.dots > 0 || host::isForbiddenInName(c)) refuse();
    if (c == '*' || c == '?') part_.wildcard = true;
    switch (part_.rule.add()) {
      case host::ComponentRule::Place::kept:
        break;
      case host::ComponentRule::Place::afterNewDot:
        out_.insert(out_.end() - 1, '.');
        if (out_.size() > kCanonicalNameLimit) refuse();
        break;
      case host::ComponentRule::Place::dropped:
        out_.pop_back();
        break;
    }
  }

  // Removes a last "." or ".." component and answers whether that one holds a wildcard.
  bool finish() {
    const bool wildcard = part_.wildcard;
    endComponent();
    return wildcard;
  }

  // The typed components begin at character `at` of the typed name.
  void startTyped(std::size_t at) {
    typedStart_ = at;
    startComponent();
  }

 private:
  void startComponent() {
    part_ = Component();
    part_.start = out_.size();
  }

  // A "." before any other character makes the component "." or "..".
  void addDot() {
    if (part_.rule.baseLength == 0) {
      if (++part_.dots > 2) refuse();
      return;
    }
    if (!part_.rule.addDot()) refuse();
  }

  // A "." component goes with its separator; a ".." one takes the component before it along.
  void endComponent() {
    if (part_.dots == 1) {
      out_.erase(part_.start);
    } else if (part_.dots == 2) {
      // The root separator stands at index 2, right after the drive.
      if (part_.start <= 3) refuse();
      std::size_t before = part_.start - 1;
      while (before > 0 && !isPathSeparator(static_cast<std::uint8_t>(out_[before - 1])))
        --before;
      out_.erase(before);
    }
    startComponent();
  }

  std::uint8_t typedAt(std::size_t i) const { return static_cast<std::uint8_t>(typed_[i]); }

  // Error 64, the typed component being built noted for the host: the one character `at_` is
  // in, or the one it ends.
  [[noreturn]] void refuse() {
    std::size_t end = at_;
    while (end < typed_.size() && !isPathSeparator(typedAt(end)))
      ++end;
    std::size_t start = end;
    while (start > typedStart_ && !isPathSeparator(typedAt(start - 1)))
      --start;
    run_.state.failureNote = typed_.substr(start, end - start);
    raiseError(run_, error::badFileName);
  }

  Run& run_;
  std::string_view typed_;
  std::size_t typedStart_ = 0;  // where the typed components begin, after any drive
  std::size_t at_ = 0;          // the typed character being added
  std::string out_;
  Component part_;
};

}  // namespace

CanonicalName buildCanonicalName(Run& run, std::string_view name) {
  auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(name[i]); };
  NameBuilder builder(run, name);
  std::string& out = builder.out();

  // Step 1: the drive.
  std::size_t next = 0;
  std::uint8_t letter = 0;
  if (name.size() >= 2 && name[1] == ':') {
    letter = upper(byteAt(0));
    next = 2;
  } else {
    letter = static_cast<std::uint8_t>('A' + run.files.currentDrive());
  }
  out.push_back(static_cast<char>(letter));
  out.push_back(':');

  // Step 2: the drive must exist.
  const auto drive = static_cast<std::uint8_t>(letter - 0x40);
  if (drive == 0 || run.files.diskFreeSpace(drive) == 0xFFFF) {
    raiseError(run, error::deviceUnavailable);
  }

  // Step 3: a relative name starts in the drive's current directory.
  if (next == name.size() || !isPathSeparator(byteAt(next))) {
    const auto directory = run.files.currentDirectory(drive);
    if (!directory) raiseError(run, error::deviceUnavailable);
    out += '\\';
    out += *directory;
    if (out.back() != '\\') out += '\\';
  }

  // Steps 4 and 5: the characters of the name, component by component.
  builder.startTyped(next);
  for (; next < name.size(); ++next)
    builder.add(next);

  // Step 6: the end of the name.
  CanonicalName result;
  result.lastHasWildcard = builder.finish();
  result.text = std::move(out);
  return result;
}

std::optional<std::uint8_t> devicePrefix(std::string_view name) {
  struct Prefix {
    std::string_view name;
    std::uint8_t code;
  };
  static constexpr std::array<Prefix, 9> prefixes{{{"KYBD", device::keyboard},
                                                   {"SCRN", device::screen},
                                                   {"CONS", device::console},
                                                   {"COM1", device::com1},
                                                   {"COM2", device::com2},
                                                   {"LPT1", device::lpt1},
                                                   {"LPT2", device::lpt2},
                                                   {"LPT3", device::lpt3},
                                                   {"PIPE", device::pipe}}};
  if (name.size() < 5 || name[4] != ':') return std::nullopt;
  for (const Prefix& p : prefixes) {
    bool same = true;
    for (std::size_t i = 0; i < 4; ++i) {
      same = same && upper(static_cast<std::uint8_t>(name[i])) == p.name[i];
    }
    if (same) return p.code;
  }
  return std::nullopt;
}

}  // namespace quib
