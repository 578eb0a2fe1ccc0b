// Runs the built binary as a user would, but apart from the terminal the tests run from: in a
// new session, with standard input from /dev/null (or closed), a fixed environment and its own
// working directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quib::test {

// Whether these tests, and the binaries they run, are built with the address sanitizer, whose
// run-time needs more descriptors and address space than the tool itself.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

struct ProcessOptions {
  std::vector<std::string> args;
  std::string workingDirectory = ".";
  std::map<std::string, std::string> environment;  // added to a fixed PATH and LANG
  bool cLocale = true;                             // LANG=C; false leaves LANG unset
  enum class Input { devNull, closed } input = Input::devNull;
  enum class Output { captured, unreadPipe } output = Output::captured;
  // When set, standard output is this file instead, relative to the working directory, created or
  // cut as a shell's ">" does.
  std::string outputFile;
  std::chrono::seconds timeout{30};
};

struct ProcessResult {
  int exitCode = -1;   // -1 when the process died of a signal
  int termSignal = 0;  // the signal it died of, if any
  std::string out;     // standard output
  std::string err;     // standard error
};

ProcessResult runProcess(const std::string& program, const ProcessOptions& options);

// Starts the process without waiting for it, its standard output and error on /dev/null (the
// options' output and timeout do not apply), and answers its process id.
pid_t startProcess(const std::string& program, const ProcessOptions& options);

// Waits for a child process to end: its exit code, or minus the signal it died of.
int waitForExit(pid_t pid);

// Runs `program` as runProcess does, under strace with `straceArguments` before it: the system
// calls it names fail as the injections there say ("-e", "inject=openat:error=EACCES"). Unless
// those arguments name an output file ("-o"), strace's own listing goes to /dev/null.
ProcessResult runWithFaults(const std::string& program, ProcessOptions options,
                            const std::vector<std::string>& straceArguments);

// Why this process cannot run programs as other users or give files to them: it is not root, or
// it is root of a user namespace that maps no other user (as an unprivileged build runs the
// suites that need root). "" when it can.
std::string otherUsersUnavailable();

// The quib binary under test: the one QUIB_BINARY_UNDER_TEST names (an installed quib, say), or
// else the one this build made.
const std::string& quibBinary();

// Whether the quib binary under test is a static program, which asks for no program interpreter;
// the dynamic loader of any other needs descriptors and address space of its own before the
// program's code runs.
bool quibBinaryIsStatic();

}  // namespace quib::test
