/*
 * Matches a lone argument against two fixed texts and hands back a view of the one to print, so
 * the caller can answer before building anything.
 */
#include "app/linux_options.hpp"

namespace quib::app {

namespace {

// The 126 here repeats kMaxCommandTail by hand, so a change to one needs the other.
constexpr std::string_view kUsage =
    "Usage: quib FILE AMOUNT\n"
    "Add AMOUNT to the number on line 8 of FILE and write every line back ending in CR LF.\n"
    "\n"
    "The arguments, joined by blanks, are a DOS command line of at most 126 characters: its\n"
    "last three characters are the amount (+10, -5, \" 7\"), everything before them the DOS\n"
    "file name (8.3 components, \\ or / between them). Any other command line, -h included,\n"
    "is a file name and an amount too; these two options are the only ones.\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and the licence and exit\n"
    "\n"
    "Environment:\n"
    "  QUIB_DRIVE_C   the host directory of drive C: (/ when unset); QUIB_DRIVE_X for X:\n"
    "  TERM           the terminal the screen is drawn on (dumb: plain lines, no clear)\n"
    "  LC_ALL, LC_CTYPE, LANG   a UTF-8 locale shows the PC glyphs\n"
    "  NO87           shown on standard output at start when not blank\n"
    "\n"
    "Exit status: 0 when the run ended normally, 255 after an error report.\n"
    "The whole behaviour: man quib (in the source tree: man docs/quib.1).\n";

// QUIB_VERSION must be a macro that expands to a string literal, since it is joined to its
// neighbours at compile time.
constexpr std::string_view kVersion =
    "quib " QUIB_VERSION
    "\n"
    "Copyright 2026 the Quib developers.\n"
    "MIT licence: LICENSE in the sources and beside the installed README (in the Debian\n"
    "package, its copyright file).\n";

}  // namespace

// The views returned point at string literals, so they stay valid for the whole process.
std::optional<std::string_view> linuxOptionText(int argc, const char* const* argv) {
  // argc counts the program name: `quib --help +10` has 3 and stays a file name and an amount. The
  // test also guards the read of argv[1].
  if (argc != 2) return std::nullopt;
  const std::string_view only = argv[1];
  if (only == "--help") return kUsage;
  if (only == "--version") return kVersion;
  return std::nullopt;
}

}  // namespace quib::app
