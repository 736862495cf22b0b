#include "route/routes.h"

#include <sys/socket.h>
#include <xxhash.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "base/log.h"
#include "host/env.h"
#include "host/ip_address.h"
#include "host/quote.h"

namespace lanefold {

namespace {

// The block of a prefix of either family, from the prefix as the kernel
// writes it.
uint32_t BlockOf(const IpPrefix& prefix) {
  const std::string text = PrefixText(prefix);
  const uint64_t h = XXH64(text.data(), text.size(), 0);
  return kNexthopIdFloor +
         static_cast<uint32_t>(h % kNexthopBlocks) * kNexthopBlockSize;
}

}  // namespace

std::optional<uint32_t> NexthopBlockFor(const std::string& subnet) {
  std::optional<IpPrefix> prefix = ParseRoutePrefix(subnet);
  if (!prefix || !prefix->addr.v6) return std::nullopt;
  return BlockOf(*prefix);
}

std::optional<uint32_t> RouteNexthopBlock(const std::string& subnet,
                                          const RouteGroupSettings& groups) {
  std::optional<IpPrefix> prefix = ParseRoutePrefix(subnet);
  if (!prefix || (!prefix->addr.v6 && !groups.resilient)) return std::nullopt;
  return BlockOf(*prefix);
}

uint32_t NexthopIdFor(uint32_t block, const std::string& name) {
  const uint64_t h = XXH64(name.data(), name.size(), 0);
  return block + kNexthopGroupIds +
         static_cast<uint32_t>(h % (kNexthopBlockSize - kNexthopGroupIds));
}

Error ReadNexthopBlock(NexthopReader& reader, const std::string& subnet,
                       const RouteTable& routes, NexthopBlockState& out,
                       const RouteGroupSettings& groups) {
  out = NexthopBlockState();
  const std::optional<uint32_t> block = RouteNexthopBlock(subnet, groups);
  if (!block) return Error::None();
  for (const auto& [name, r] : routes)
    if (r.Up) out.ifindex[name] = reader.LinkIndex(name);
  if (Error err =
          reader.Read(*block, *block + kNexthopBlockSize - 1, out.objects);
      err.failed()) {
    return Error::New("cannot read the kernel's nexthop objects: " +
                      err.text());
  }
  return Error::None();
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

// An object of another program, as the note says it.
std::string DescribeObject(const KernelNexthop& o) {
  std::string text;
  if (o.group) {
    text = "group ";
    for (size_t i = 0; i < o.members.size(); ++i) {
      if (i > 0) text += '/';
      text += std::to_string(o.members[i].id);
      if (o.members[i].weight != 1)
        text += "," + std::to_string(o.members[i].weight);
    }
  } else if (o.blackhole) {
    text = "blackhole";
  } else if (o.fdb) {
    text = "fdb";
  } else {
    if (!o.via.empty()) text = "via " + o.via;
    if (!o.dev.empty() || o.ifindex > 0) {
      if (!text.empty()) text += ' ';
      text +=
          "dev " + EscapeLogName(o.dev.empty() ? "#" + std::to_string(o.ifindex)
                                               : o.dev);
    }
    if (text.empty()) text = "a next hop";
  }
  return text + ", proto " + std::to_string(o.protocol);
}

bool Ours(const KernelNexthop& o) { return o.protocol == kNexthopProtocol; }

// A next hop of the daemon's of `family` that serves the tunnel on device
// `ifindex` as it is.
bool ServesDevice(const KernelNexthop& o, int ifindex, int family) {
  return Ours(o) && !o.group && o.family == family && ifindex > 0 &&
         o.ifindex == ifindex && o.via.empty() && !o.blackhole && !o.fdb &&
         !o.other;
}

// Whether group `o` has exactly `members` (in any order).
bool HasMembers(const KernelNexthop& o, std::vector<NexthopMember> members) {
  if (o.members.size() != members.size()) return false;
  auto order = [](const NexthopMember& a, const NexthopMember& b) {
    return a.id != b.id ? a.id < b.id : a.weight < b.weight;
  };
  std::vector<NexthopMember> have = o.members;
  std::sort(have.begin(), have.end(), order);
  std::sort(members.begin(), members.end(), order);
  return have == members;
}

// A hash-threshold group of the daemon's with exactly `members`.
bool IsGroup(const KernelNexthop& o,
             const std::vector<NexthopMember>& members) {
  return Ours(o) && o.group && !o.other && HasMembers(o, members);
}

// A resilient group of the daemon's that can take the members of the route
// in place: one of the bucket count wanted, which cannot change in place.
bool IsResilientGroup(const KernelNexthop& o,
                      const RouteGroupSettings& groups) {
  return Ours(o) && o.group && o.resilient && o.buckets == groups.buckets;
}

// A resilient group's idle timer as the kernel reports it: in hundredths
// of a second.
uint64_t IdleTimerReported(const RouteGroupSettings& groups) {
  return static_cast<uint64_t>(groups.idleTimer) * 100;
}

// The ids of one block: which are held, and the walk to a free one.
class BlockIds {
 public:
  BlockIds(uint32_t block, const std::vector<KernelNexthop>& objects)
      : block_(block) {
    for (const KernelNexthop& o : objects) held_.emplace(o.id, &o);
  }

  // The first free id from `want` on, wrapping inside the block; every
  // object of another program passed over is noted as what `who` did.
  std::optional<uint32_t> Take(uint32_t want, const std::string& who,
                               std::vector<NexthopNote>& notes) {
    std::vector<uint32_t> foreign;
    for (uint32_t step = 0; step < kNexthopBlockSize; ++step) {
      const uint32_t id = block_ + (want - block_ + step) % kNexthopBlockSize;
      auto it = held_.find(id);
      if (it == held_.end()) {
        held_.emplace(id, nullptr);
        for (uint32_t f : foreign) {
          notes.push_back(
              NexthopNote{f, "nexthop id " + std::to_string(f) +
                                 " holds an object lanefold did not make (" +
                                 DescribeObject(*held_.at(f)) +
                                 "); lanefold leaves it alone: " + who +
                                 " takes id " + std::to_string(id)});
        }
        return id;
      }
      // Planned in this command (nullptr) or the daemon's: passed over
      // without a word.
      if (it->second != nullptr && !Ours(*it->second)) foreign.push_back(id);
    }
    return std::nullopt;
  }

 private:
  uint32_t block_;
  std::map<uint32_t, const KernelNexthop*> held_;
};

// The route through nexthop objects of the block at `block`; `routeValues`
// in the command's order.
void NexthopCommand(uint32_t block, bool v6, const std::string& words,
                    const NexthopBlockState& kernel,
                    const RouteGroupSettings& grouping,
                    const std::vector<const RouteInferface*>& routeValues,
                    RouteChange& change) {
  const int family = v6 ? AF_INET6 : AF_INET;
  const std::string ip = v6 ? "ip -6 " : "ip -4 ";
  std::vector<const RouteInferface*> ups;
  for (const RouteInferface* r : routeValues)
    if (r->Up) ups.push_back(r);
  BlockIds ids(block, kernel.objects);
  std::map<std::string, uint32_t> member;
  std::set<uint32_t> used;
  // Next hops the daemon has: each used again by the tunnel on its device,
  // the one nearest the id the tunnel's name wants.
  for (const RouteInferface* r : ups) {
    auto dev = kernel.ifindex.find(r->Interface);
    const int ifindex = dev == kernel.ifindex.end() ? 0 : dev->second;
    const uint32_t want = NexthopIdFor(block, r->Interface);
    std::optional<uint32_t> best;
    for (const KernelNexthop& o : kernel.objects) {
      if (!ServesDevice(o, ifindex, family) || used.count(o.id)) continue;
      const uint32_t d = (o.id - want + kNexthopBlockSize) % kNexthopBlockSize;
      if (!best || d < (*best - want + kNexthopBlockSize) % kNexthopBlockSize)
        best = o.id;
    }
    if (best) {
      member[r->Interface] = *best;
      used.insert(*best);
    }
  }
  // The others made new, in the order of their names: which of two new
  // next hops gets a contested id must not hang on the table's order.
  std::vector<const RouteInferface*> fresh;
  for (const RouteInferface* r : ups)
    if (!member.count(r->Interface)) fresh.push_back(r);
  std::sort(fresh.begin(), fresh.end(),
            [](const RouteInferface* a, const RouteInferface* b) {
              return a->Interface < b->Interface;
            });
  for (const RouteInferface* r : fresh) {
    const std::optional<uint32_t> id =
        ids.Take(NexthopIdFor(block, r->Interface),
                 EscapeLogName(r->Interface) + "'s next hop", change.notes);
    if (!id) {
      change.refusal =
          "no free nexthop id left in the block of " + std::to_string(block);
      return;
    }
    member[r->Interface] = *id;
  }
  std::string command, groupText;
  std::vector<NexthopMember> members;
  for (const RouteInferface* r : ups) {
    const uint32_t id = member.at(r->Interface);
    if (std::find(fresh.begin(), fresh.end(), r) != fresh.end()) {
      command += ip + "nexthop add id " + std::to_string(id) + " dev " +
                 ShellQuote(r->Interface) + " proto " +
                 std::to_string(kNexthopProtocol) + " && ";
    }
    if (!groupText.empty()) groupText += '/';
    groupText += std::to_string(id) + "," + std::to_string(r->Weight);
    members.push_back(NexthopMember{id, static_cast<int>(r->Weight)});
  }
  const std::string proto = " proto " + std::to_string(kNexthopProtocol);
  const std::string idle = " idle_timer " + std::to_string(grouping.idleTimer);
  std::optional<uint32_t> group;
  for (const KernelNexthop& o : kernel.objects) {
    if (grouping.resilient) {
      // Rewritten in place, never made anew: the group's buckets hold the
      // tunnel of every flow, and the kernel keeps them through a replace
      // (moving only idle ones and those of a member that left), where a new
      // group would hash every flow afresh. The first of the daemon's that
      // fits; any other goes once the route stands.
      if (!group && IsResilientGroup(o, grouping)) {
        group = o.id;
        if (!HasMembers(o, members) ||
            o.idleTimer != IdleTimerReported(grouping))
          command += "ip nexthop replace id " + std::to_string(o.id) +
                     " group " + groupText + " type resilient" + idle + proto +
                     " && ";
      }
    } else if (IsGroup(o, members)) {
      group = o.id;
    }
  }
  if (!group) {
    group = ids.Take(block, "the route's group", change.notes);
    if (!group) {
      change.refusal =
          "no free nexthop id left in the block of " + std::to_string(block);
      return;
    }
    command +=
        "ip nexthop add id " + std::to_string(*group) + " group " + groupText;
    if (grouping.resilient)
      command +=
          " type resilient buckets " + std::to_string(grouping.buckets) + idle;
    command += proto + " && ";
  }
  command += (v6 ? "ip -6 route replace " : "ip route replace ") + words +
             " nhid " + std::to_string(*group);
  // The daemon's objects that the route no longer uses, groups before their
  // members, so that no group it leaves changes on the way.
  std::vector<uint32_t> groups, singles;
  for (const KernelNexthop& o : kernel.objects) {
    if (!Ours(o) || o.id == *group) continue;
    if (!o.group &&
        std::any_of(members.begin(), members.end(),
                    [&o](const NexthopMember& m) { return m.id == o.id; }))
      continue;
    (o.group ? groups : singles).push_back(o.id);
  }
  if (groups.empty() && singles.empty()) {
    change.command = std::move(command);
    return;
  }
  command += " && {";
  for (const std::vector<uint32_t>* list : {&groups, &singles}) {
    for (uint32_t id : *list)
      command += " ip nexthop del id " + std::to_string(id) + ";";
  }
  command += " true; } 2>/dev/null";
  change.command = std::move(command);
}

}  // namespace

RouteChange BuildRouteChange(const std::string& subnet,
                             const std::string& sourceIp,
                             const RouteTable& routes,
                             const NexthopBlockState* kernel,
                             const RouteGroupSettings& groups) {
  std::vector<const RouteInferface*> routeValues;
  routeValues.reserve(routes.size());
  for (const auto& [name, record] : routes) routeValues.push_back(&record);
  const std::optional<uint32_t> group = RouteNexthopBlock(subnet, groups);
  std::sort(routeValues.begin(), routeValues.end(),
            [](const RouteInferface* a, const RouteInferface* b) {
              if (a->Weight != b->Weight) return a->Weight > b->Weight;
              return a->Ok > b->Ok;
            });

  const std::string words = RouteWords(
      subnet, sourceIp, GetEnvOrDefault(kEnvRoutesMtu, kDefaultRoutesMtu));
  RouteChange change;
  if (group) {
    static const NexthopBlockState kEmpty;
    NexthopCommand(*group, NexthopBlockFor(subnet).has_value(), words,
                   kernel != nullptr ? *kernel : kEmpty, groups, routeValues,
                   change);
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
  if (!change.refusal.empty()) return Error::New(change.refusal);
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
