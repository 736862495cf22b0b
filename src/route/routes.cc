#include "route/routes.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "host/env.h"
#include "host/quote.h"

namespace lanefold {

RouteChange BuildRouteChange(const std::string& subnet,
                             const std::string& sourceIp,
                             const RouteTable& routes) {
  std::vector<const RouteInferface*> routeValues;
  routeValues.reserve(routes.size());
  for (const auto& [name, record] : routes) routeValues.push_back(&record);
  std::sort(routeValues.begin(), routeValues.end(),
            [](const RouteInferface* a, const RouteInferface* b) {
              if (a->Weight != b->Weight) return a->Weight > b->Weight;
              return a->Ok > b->Ok;
            });

  const std::string mtu = GetEnvOrDefault(kEnvRoutesMtu, kDefaultRoutesMtu);
  RouteChange change;
  change.command.reserve(96 + routeValues.size() * 48);
  change.command += "ip route replace ";
  // The settings' words become arguments of `ip` and never shell syntax:
  // "1200; reboot" must fail as a route, not run a second command.
  change.command += ShellQuoteWords(subnet);
  change.command += " proto static scope global src ";
  change.command += ShellQuoteWords(sourceIp);
  change.command += " mtu ";
  change.command += ShellQuoteWords(mtu);
  change.message.reserve(routeValues.size() * 56);
  for (const RouteInferface* r : routeValues) {
    if (!change.message.empty()) change.message += ' ';
    if (r->Up) {
      change.command += " nexthop dev ";
      change.command += ShellQuote(r->Interface);
      change.command += " weight ";
      change.command += std::to_string(r->Weight);
      change.message += '<';
      change.message += EscapeLogName(r->Interface);
      change.message += ": up, rtt=";
      change.message += std::to_string(r->ProbeRtt / 1000);
      change.message += "ms, weight=";
      change.message += std::to_string(r->Weight);
      change.message += ", age=";
      change.message += std::to_string(r->Age);
      change.message += '>';
    } else {
      change.message += '<';
      change.message += EscapeLogName(r->Interface);
      change.message += ": down>";
    }
  }
  return change;
}

Error ApplyEcmpWeights(CommandRunner& runner, const std::string& subnet,
                       const std::string& sourceIp, const RouteTable& routes) {
  RouteChange change = BuildRouteChange(subnet, sourceIp, routes);
  writeLog(change.message, LogPriority::kNotice);
  return RunRouteChange(runner, change);
}

Error RunRouteChange(CommandRunner& runner, const RouteChange& change) {
  CommandResult r = runner.Run(change.command, false);
  if (r.err.ok()) return Error::None();
  return Error::New(r.err.text() + ": " + r.errout);
}

std::string RouteFailureText(const std::string& errText,
                             const std::string& subnet,
                             const std::string& sourceIp) {
  std::string text = errText;
  // Trailing line feeds would give empty lines; a failure without a word
  // on standard error ends in ": ".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  std::string hint;
  auto named = [](const char* name, const std::string& value,
                  const char* should) {
    return std::string("; ") + name + "='" + EscapeLogName(value) + "' " +
           should;
  };
  if (text.find("prefsrc") != std::string::npos) {
    hint = named(kEnvPrivateIp, sourceIp,
                 "must be an address of this gateway, assigned to one of its "
                 "interfaces");
  } else if (text.find("\"mtu\"") != std::string::npos) {
    hint =
        named(kEnvRoutesMtu, GetEnvOrDefault(kEnvRoutesMtu, kDefaultRoutesMtu),
              "must be a number like 1420 (or lock 1420), or unset for "
              "the default 1200");
  } else if (text.find("prefix length") != std::string::npos) {
    hint = named(kEnvSubnet, subnet,
                 "must be a network as address/length with no host bits, "
                 "like 10.8.0.0/16");
  }
  return text +
         " (route not programmed; the kernel keeps the route it had, if any" +
         hint + ")";
}

}  // namespace lanefold
