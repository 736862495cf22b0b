#include "route/routes.h"

#include <xxhash.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/log.h"
#include "host/env.h"
#include "host/ip_address.h"
#include "host/quote.h"

namespace lanefold {

std::optional<uint32_t> NexthopBlockFor(const std::string& subnet) {
  std::optional<IpPrefix> prefix = ParseRoutePrefix(subnet);
  if (!prefix || !prefix->addr.v6) return std::nullopt;
  const std::string text = PrefixText(*prefix);
  const uint64_t h = XXH64(text.data(), text.size(), 0);
  return kNexthopIdFloor +
         static_cast<uint32_t>(h % kNexthopBlocks) * kNexthopBlockSize;
}

namespace {

// "<subnet> proto static scope global src <ip> mtu <mtu>": the route's
// words after `route replace`, in both forms of the command. The settings'
// words become arguments of `ip` and never shell syntax: "1200; reboot"
// must fail as a route, not run a second command.
std::string RouteWords(const std::string& subnet, const std::string& sourceIp,
                       const std::string& mtu) {
  return ShellQuoteWords(subnet) + " proto static scope global src " +
         ShellQuoteWords(sourceIp) + " mtu " + ShellQuoteWords(mtu);
}

// The route through nexthop objects of the block whose group is `group`;
// `routeValues` in the command's order. A tunnel's next hop takes its place
// in `routes` (by name).
std::string NexthopCommand(
    uint32_t group, const std::string& words, const RouteTable& routes,
    const std::vector<const RouteInferface*>& routeValues) {
  std::string command, members, keep = " ";
  for (const RouteInferface* r : routeValues) {
    if (!r->Up) continue;
    const auto slot = std::distance(routes.begin(), routes.find(r->Interface));
    const std::string id = std::to_string(group + 1 + slot);
    command += "ip -6 nexthop replace id " + id + " dev " +
               ShellQuote(r->Interface) + " && ";
    if (!members.empty()) members += '/';
    members += id + "," + std::to_string(r->Weight);
    keep += id + " ";
  }
  const std::string g = std::to_string(group);
  command += "ip nexthop replace id " + g + " group " + members;
  command += " && ip -6 route replace " + words + " nhid " + g;
  // The block's other objects are the daemon's leftovers: next hops of
  // tunnels that are down or gone, or that had another place in the table.
  command += " && { ip nexthop list | awk -v lo=" + std::to_string(group + 1) +
             " -v hi=" + std::to_string(group + kNexthopBlockSize - 1) +
             " -v keep='" + keep +
             "' '$1 == \"id\" && $2 >= lo && $2 <= hi && "
             "index(keep, \" \" $2 \" \") == 0 { print $2 }' | "
             "while read -r id; do ip nexthop del id \"$id\"; done; true; } "
             "2>/dev/null";
  return command;
}

}  // namespace

RouteChange BuildRouteChange(const std::string& subnet,
                             const std::string& sourceIp,
                             const RouteTable& routes) {
  std::vector<const RouteInferface*> routeValues;
  routeValues.reserve(routes.size());
  for (const auto& [name, record] : routes) routeValues.push_back(&record);
  const std::optional<uint32_t> group = NexthopBlockFor(subnet);
  std::sort(routeValues.begin(), routeValues.end(),
            [](const RouteInferface* a, const RouteInferface* b) {
              if (a->Weight != b->Weight) return a->Weight > b->Weight;
              return a->Ok > b->Ok;
            });

  const std::string words = RouteWords(
      subnet, sourceIp, GetEnvOrDefault(kEnvRoutesMtu, kDefaultRoutesMtu));
  RouteChange change;
  if (group) {
    change.command = NexthopCommand(*group, words, routes, routeValues);
  } else {
    change.command.reserve(96 + routeValues.size() * 48);
    change.command += "ip route replace ";
    change.command += words;
  }
  change.message.reserve(routeValues.size() * 56);
  for (const RouteInferface* r : routeValues) {
    if (!change.message.empty()) change.message += ' ';
    if (r->Up) {
      if (!group) {
        change.command += " nexthop dev ";
        change.command += ShellQuote(r->Interface);
        change.command += " weight ";
        change.command += std::to_string(r->Weight);
      }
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
  const bool v6 = NexthopBlockFor(subnet).has_value();
  if (text.find("address is expected rather than") != std::string::npos) {
    hint = named(kEnvPrivateIp, sourceIp,
                 v6 ? "must be an IPv6 address, as the subnet is IPv6"
                    : "must be an IPv4 address, as the subnet is IPv4");
  } else if (text.find("prefsrc") != std::string::npos ||
             text.find("Invalid source address") != std::string::npos) {
    hint = named(kEnvPrivateIp, sourceIp,
                 "must be an address of this gateway, assigned to one of its "
                 "interfaces");
  } else if (v6 && text.find("Operation not supported") != std::string::npos) {
    hint =
        "; the route to an IPv6 subnet goes through the kernel's nexthop "
        "objects, which need Linux 5.3 or later";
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
