#include "tunnel/wg.h"

#include "base/log.h"
#include "base/parse.h"
#include "host/env.h"
#include "host/quote.h"
#include "tunnel/glob.h"
#include "tunnel/policy.h"
#include "tunnel/probe_text.h"

namespace lanefold {

std::string InterfacesPattern() {
  return GetEnvOrDefault(kEnvEtcDir, kDefaultEtcDir) + "/*.*.conf";
}

std::vector<std::string> ListWgInterfaces() {
  std::vector<std::string> paths;
  std::vector<std::string> names;
  if (Glob(InterfacesPattern(), &paths).failed()) return names;
  names.reserve(paths.size());
  for (const std::string& path : paths) {
    size_t slash = path.rfind('/');
    std::string name =
        slash == std::string::npos ? path : path.substr(slash + 1);
    constexpr std::string_view kSuffix = ".conf";
    if (name.size() >= kSuffix.size() &&
        std::string_view(name).substr(name.size() - kSuffix.size()) ==
            kSuffix) {
      name.resize(name.size() - kSuffix.size());
    }
    names.push_back(std::move(name));
  }
  return names;
}

Error initInterfaces(CommandRunner& runner, const InterfaceLister& lister) {
  const std::string script =
      GetEnvOrDefault(kEnvQuickReloadPath, kDefaultQuickReloadPath);
  bool any_failed = false;
  for (const std::string& ifc : lister()) {
    // Both go in as quoted words: the tunnel name comes from a file name,
    // and the script path, though the operator's own setting, is only ever
    // echoed, so no text in it may run a command. A plain path stays as it
    // is.
    std::string command =
        "echo " + ShellQuoteWords(script) + " " + ShellQuote(ifc);
    CommandResult r = runner.Run(command, false);
    if (r.err.failed()) {
      writeLog("ERR " + r.err.text() + ": " + r.errout, LogPriority::kErr);
      any_failed = true;
    }
  }
  if (any_failed) return Error::New("Some errors during wg interfaces init.");
  return Error::None();
}

std::string GetProbe(CommandRunner& runner, const std::string& ifc,
                     bool* link_up) {
  const bool up = runner.Run(LinkCheckCommand(ifc), false).err.ok();
  if (link_up != nullptr) *link_up = up;
  if (!up) return {};
  CommandResult r = runner.Run(AllowedIpsCommand(ifc), false);
  if (r.err.failed()) return {};
  return std::string(OutputText(r.out));
}

int64_t getHandshakeAge(CommandRunner& runner, Clock& clock,
                        const std::string& ifc) {
  CommandResult r = runner.Run(HandshakeCommand(ifc), false);
  if (r.err.failed()) return -1;
  std::optional<int64_t> ts = ParseInt64(OutputText(r.out));
  if (!ts || *ts == 0) return -1;
  return HandshakeAge(clock.WallSeconds(), *ts);
}

int64_t probeRtt(CommandRunner& runner, const std::string& ifc,
                 const std::string& dst) {
  // One address of a multi-line probe address is pinged, the same one
  // whatever order the peers are listed in; the rest of a peer's listing
  // must never reach the shell as further commands.
  const std::string command = PingCommand(ifc, ProbeTarget(dst));
  int count = 0;
  double sum = 0.0;
  for (int i = 0; i < sampleCount; ++i) {
    CommandResult r = runner.Run(command, false);
    if (r.err.failed()) continue;
    std::optional<double> ms = ParseMilliseconds(OutputText(r.out));
    if (!ms) continue;
    ++count;
    sum += *ms;
  }
  if (count == 0) return -1;
  return MeanMicroseconds(sum, count);
}

ProbeReading ShellProbe(CommandRunner& runner, Clock& clock,
                        const std::string& ifc, LocalAddresses* local) {
  ProbeReading p;
  const std::string probe = GetProbe(runner, ifc, &p.linkUp);
  p.hasAddress = !probe.empty();
  if (p.hasAddress) {
    p.target = std::string(ProbeTarget(probe));
    p.age = getHandshakeAge(runner, clock, ifc);
    p.refused = ProbeRefusal(p.target, local);
    if (p.refused.empty()) p.rtt = probeRtt(runner, ifc, probe);
  }
  return p;
}

}  // namespace lanefold
