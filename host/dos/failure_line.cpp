/*
 * Builds the single line that tells the user why a run failed. The reason comes from the first
 * source that has one: the failing service's note, worded according to the error number, then the
 * file host's note, then the message of the report itself. The name goes in front when there is
 * one to show, and no state is kept between calls.
 */
#include "host/dos/failure_line.hpp"

#include "host/dos/characters.hpp"
#include "host/dos/typed_text.hpp"

namespace quib::host {

namespace {

// The error numbers whose reason the failing service's note gives.
constexpr std::uint16_t kOverflow = 6;
constexpr std::uint16_t kIllegalFunctionCall = 5;
constexpr std::uint16_t kTypeMismatch = 13;
constexpr std::uint16_t kBadFileName = 64;

std::string quoted(std::string_view text) {
  return '"' + shown(text) + '"';
}

// Why DOS refuses a component of a name, by the rules the name builder applies.
std::string whyNotADosName(const std::string& component) {
  // Tested first, because the dot check below would otherwise blame the leading "." instead.
  if (component == "..") return "\"..\" leads above the drive's root";
  for (char c : component) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (isForbiddenInName(byte)) {
      return quoted(component) + " is not a DOS name: " +
             (byte < 0x20 ? std::string("a control character") : quoted(std::string(1, c))) +
             " is not allowed in one";
    }
  }
  if (component.find_first_of("*?") != std::string_view::npos) {
    return quoted(component) + " is not a DOS name: wildcards name no single file";
  }
  ComponentRule rule;
  bool dotSeen = false;
  for (char c : component) {
    if (c != '.') {
      rule.add();
    } else if (rule.addDot()) {
      dotSeen = true;
    } else {
      // In A.B.C the second dot is refused with dotSeen set. In ABCDEFGHI.TXT the first dot is
      // already refused, with dotSeen still false, so the length of the base is blamed.
      const char* why = rule.baseLength == 0 ? "a \".\" before any other character"
                        : dotSeen            ? "a second \".\""
                                             : "more than eight characters before its \".\"";
      return quoted(component) + " is not a DOS name: " + why;
    }
  }
  // Reached only when no character, wildcard or dot was refused, which leaves length as the
  // reason.
  return "longer than the 129 characters of a DOS path";
}

// What the failing service knew, in words; empty when it knew nothing.
std::string serviceReason(const ReportedFailure& failure, std::string_view typedTail) {
  if (failure.note.empty()) return {};
  switch (failure.number) {
    case kTypeMismatch:
      return "not a number of the type its last character gives: " + quoted(failure.note);
    case kOverflow:
      return "a number too large: " + quoted(failure.note);
    case kBadFileName:
      return whyNotADosName(asTyped(failure.note, typedTail));
  }
  // A note under any other number is passed over, and failureLine falls back on its later sources.
  return {};
}

// The reason when neither the service nor the file host knew more than the report says.
std::string reportedReason(const ReportedFailure& failure) {
  // With a file name to show, error 5 keeps its plain message without the usage hint.
  if (failure.number == kIllegalFunctionCall && shown(failure.fileName).empty()) {
    return std::string(failure.message) +
           ": the command line is shorter than the three characters of an amount (usage: quib "
           "FILE AMOUNT; try quib --help)";
  }
  return std::string(failure.message);
}

}  // namespace

std::string failureLine(const ReportedFailure& failure, const FailureNote& hostNote,
                        std::string_view typedTail) {
  std::string reason = serviceReason(failure, typedTail);
  // Settled before reason is filled in below, since it also decides whether the host path is
  // shown.
  const bool hostKnows = reason.empty() && !hostNote.reason.empty();
  if (hostKnows) reason = hostNote.reason;
  if (reason.empty()) reason = reportedReason(failure);

  std::string line = "quib: ";
  const std::string name = shown(asTyped(failure.fileName, typedTail));
  if (!name.empty()) {
    line += name;
    if (hostKnows && !hostNote.hostPath.empty()) line += " (" + shown(hostNote.hostPath) + ")";
    line += ": ";
  }
  line += reason;
  line += '\n';
  return line;
}

}  // namespace quib::host
