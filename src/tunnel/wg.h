// Tunnel inspection: which tunnels exist, the start-up pass over them, the
// three probes of one tunnel and the shell probe that runs them in turn.
//
// A tunnel is an entry "*.*.conf" of the WireGuard configuration directory
// (WIREGUARD_ETC_DIR); its interface name is the entry name less ".conf".
// Nothing here fails outward: every failure folds into the result (an empty
// list, an empty text, -1). Interface names and addresses are shell-quoted
// when they hold anything but plain characters, so a crafted file name or a
// peer's listing can never add a command.
//
// Thread rules: all of it runs on the worker, one command at a time.
#ifndef LANEFOLD_TUNNEL_WG_H_
#define LANEFOLD_TUNNEL_WG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "host/local_address.h"
#include "host/shell_cmd.h"
#include "tunnel/health.h"
#include "tunnel/policy.h"

namespace lanefold {

// Lists the tunnels; ListWgInterfaces is the real one.
using InterfaceLister = std::function<std::vector<std::string>()>;

// Tunnel names in ascending byte order of the entry names; empty on any
// problem.
std::vector<std::string> ListWgInterfaces();

// Start-up pass: one "echo <reload script> <tunnel>" per tunnel that
// `lister` gives, each failure logged as "ERR <error>: <stderr>". The error,
// if any, carries no detail.
Error initInterfaces(CommandRunner& runner, const InterfaceLister& lister);

// The tunnel's single-host allowed IPs, one per line, no final line feed;
// empty when the link check fails (no such interface) or there is none. With
// `link_up`, whether the link check passed is left there, so an empty result
// can be told apart.
std::string GetProbe(CommandRunner& runner, const std::string& ifc,
                     bool* link_up = nullptr);

// The pattern that discovery matches, for messages: "<dir>/*.*.conf".
std::string InterfacesPattern();

// Seconds since the tunnel's latest handshake, -1 when there is none.
int64_t getHandshakeAge(CommandRunner& runner, Clock& clock,
                        const std::string& ifc);

// Mean round-trip time through `ifc` in whole microseconds over sampleCount
// pings of ProbeTarget(dst), -1 when none answered.
int64_t probeRtt(CommandRunner& runner, const std::string& ifc,
                 const std::string& dst);

// Probes tunnel `ifc` through the shell: link, probe address, handshake age,
// round-trip time, each step only when the one before gave something. The
// address to ping is looked at before the pings (ProbeRefusal, with `local`
// when given): a refused one is not pinged, so the commands are those of a
// probe that stops after the handshake query.
ProbeReading ShellProbe(CommandRunner& runner, Clock& clock,
                        const std::string& ifc,
                        LocalAddresses* local = nullptr);

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_WG_H_
