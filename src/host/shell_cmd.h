// The one way the daemon reaches the host: a command line run by the shell
// named in SHELL_CMD (default /usr/bin/bash) as [shell, "-c", command], with
// stdin from /dev/null, the daemon's environment and working directory, both
// output streams captured completely. The call blocks until the child has
// exited and both streams have reached end of file; there is no time limit
// and the child is never killed. The runner never retries and never logs.
//
// Code that runs commands takes a CommandRunner, so tests can answer with
// canned results and record the command lines. ShellRunner() is the real one;
// the daemon calls it from the worker, one command at a time, and with
// native probes also from a tunnel's own thread when its WireGuard cannot be
// read in process. Calls from several threads at once are safe: each has
// its own pipes, opened close-on-exec, so no child holds another's open.
#ifndef LANEFOLD_HOST_SHELL_CMD_H_
#define LANEFOLD_HOST_SHELL_CMD_H_

#include <string>

#include "base/error.h"

namespace lanefold {

// err is absent exactly when the shell ran and exited with status 0. Callers
// read `out` only after success and `errout` only after failure; both are
// filled in every case (empty when the child never ran).
struct CommandResult {
  Error err;
  std::string out;
  std::string errout;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult Run(const std::string& command, bool pipeoutputs) = 0;
};

// Runs `command` through the shell. With `pipeoutputs` each stream is also
// copied, as it arrives, to the daemon's own stream of the same kind
// (through WriteStream, so a copy never splits a log line).
//
// Every command of the daemon passes false. The mode stays, with its test,
// because the flag is part of the runner's interface (CommandRunner::Run
// takes it too): a flag that the real runner ignored would be worse than one
// that no caller sets.
CommandResult RunCommand(const std::string& command, bool pipeoutputs);

// A CommandRunner that calls RunCommand.
CommandRunner* ShellRunner();

// The program RunCommand starts for the shell `shell` (SHELL_CMD's value),
// into `*found`: a name without a slash looked up in `path_var` (PATH's
// value; null when unset) as RunCommand looks it up, a path taken as it
// stands. False when there is none, or the path names no regular file that
// the daemon may execute: then no command can ever run.
bool FindShellProgram(const std::string& shell, const char* path_var,
                      std::string* found);

// Text of a wait status: "exit status N", "signal: <text>" (+ " (core
// dumped)"). Empty for status 0.
std::string WaitStatusText(int status);

// Text of a signal number: the fixed table for 1..31, "signal N" otherwise.
std::string SignalText(int signo);

}  // namespace lanefold

#endif  // LANEFOLD_HOST_SHELL_CMD_H_
