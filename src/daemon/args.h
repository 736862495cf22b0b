// The command line. The daemon takes its settings from the environment
// alone; its arguments can only ask for the version or a short usage. Any
// other argument is refused before anything starts, so a mistyped option
// never starts a routing daemon as root.
//
// Pure functions; the caller writes the texts and exits.
#ifndef LANEFOLD_DAEMON_ARGS_H_
#define LANEFOLD_DAEMON_ARGS_H_

#include <string>

namespace lanefold {

// What the arguments ask for.
struct ArgsOutcome {
  // Run the daemon: no argument at all.
  bool run = false;
  // Otherwise: exit with this status after writing `out` to standard output
  // and `err` to standard error.
  int status = 0;
  std::string out;
  std::string err;
};

// Exit status for arguments the daemon does not take.
inline constexpr int kExitUsage = 2;

// `argv` holds `argc` entries, the program name first.
ArgsOutcome ParseArguments(int argc, const char* const* argv);

}  // namespace lanefold

#endif  // LANEFOLD_DAEMON_ARGS_H_
