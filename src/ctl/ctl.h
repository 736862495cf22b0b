// lanefoldctl, the operator's view of a running daemon: it asks the control
// socket for the status, or for the health check a pair of gateways under
// keepalived runs (`check`, route/health_check.h), and prints the answer. The
// daemon renders the answer (route/status.h); this side only finds the socket,
// asks within a deadline and says clearly why it could not.
//
// The socket: -s PATH, else LANEFOLD_CONTROL_SOCKET, else the packaged
// default below.
//
// Thread rules: single-threaded, one run per process.
#ifndef LANEFOLD_CTL_CTL_H_
#define LANEFOLD_CTL_CTL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lanefold {

// Where the packaged service puts the control socket (its unit sets
// LANEFOLD_CONTROL_SOCKET so), and so where lanefoldctl looks without -s or
// the variable. The daemon itself opens none without the variable.
inline constexpr char kPackagedSocket[] = "/run/lanefold/control";

// Exit statuses: kCtlFailed when no answer came or the daemon answered with
// an error, kCtlUsage for arguments it does not take.
inline constexpr int kCtlFailed = 1;
inline constexpr int kCtlUsage = 2;

// How long lanefoldctl waits for the whole answer, however the server
// sends it, retries while the daemon is busy included. The daemon answers
// between two steps of its loop: at once with native probes, after the
// cycle under way with the shell's, which a dead tunnel's pings stretch to
// a few seconds.
inline constexpr int kCtlTimeoutSeconds = 5;

// `check`'s deadline unless --timeout says otherwise. keepalived runs it
// as a vrrp_script every second or more and counts an answer later than
// the script's timeout (a whole second at least) as a failure; a daemon
// that has not answered within this is taken as hung, and the gateway
// gives up the virtual address. A daemon with native probes answers in
// milliseconds; the shell probes answer after the cycle under way, which a
// dead tunnel stretches past any such deadline (see lanefoldctl(1)).
inline constexpr int64_t kCheckTimeoutMs = 500;
inline constexpr int64_t kCheckMaxTimeoutMs = 60000;

// The longest answer taken. The daemon's status is a few kB even with many
// tunnels; anything longer comes from something else, and is not kept.
inline constexpr size_t kCtlMaxAnswer = size_t{1} << 20;

struct CtlArgs {
  // Set: print this to standard output and exit with `status`, or to
  // standard error for a usage error.
  std::optional<std::string> out;
  std::optional<std::string> err;
  int status = 0;
  // Otherwise: send `request` to `socket`, and wait for the answer at most
  // `timeout_ms`.
  std::string request;
  std::string socket;
  int64_t timeout_ms = int64_t{kCtlTimeoutSeconds} * 1000;
};

// `argv` holds `argc` entries, the program name first; `env_socket` is
// LANEFOLD_CONTROL_SOCKET (empty when unset).
CtlArgs ParseCtlArgs(int argc, const char* const* argv,
                     const std::string& env_socket);

// Sends `request` and returns the answer, or an error text: what went wrong
// and what it likely means. A daemon's "error: " answer is returned as it
// came, for the caller to tell apart. The answer is believed only from a
// server that runs as root or as the caller's own user (so no other user can
// stand in for the daemon), only whole (ended by a line feed) and only up to
// kCtlMaxAnswer bytes. While the daemon says it serves too many clients, it
// is asked again until the deadline.
struct CtlResult {
  bool ok = false;
  std::string text;
};
CtlResult AskDaemon(const std::string& socket, const std::string& request,
                    int64_t timeout_ms = int64_t{kCtlTimeoutSeconds} * 1000);

// Exit status of `check` for the daemon's answer: 0 for "ok: ...", 1 for
// anything else ("fail: ...", an error, an answer it does not know).
int CheckStatus(const std::string& answer);

int CtlMain(int argc, const char* const* argv);

}  // namespace lanefold

#endif  // LANEFOLD_CTL_CTL_H_
