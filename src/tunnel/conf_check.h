// The start check of the tunnel files. Every tunnel's peer lists the remote
// subnet in its AllowedIPs, and wg-quick (with its default Table = auto)
// then adds a route of its own for it: the second tunnel brought up that way
// fails ("RTNETLINK answers: File exists"), and the route wg-quick made
// competes with the one lanefold keeps. `Table = off` in the [Interface]
// section stops that. Only the tunnel's name is needed to keep the route,
// so a file that cannot be read is no error: nothing is said of it.
//
// Pure functions but for TableOffWarnings, which reads the files; safe from
// any thread.
#ifndef LANEFOLD_TUNNEL_CONF_CHECK_H_
#define LANEFOLD_TUNNEL_CONF_CHECK_H_

#include <string>
#include <string_view>
#include <vector>

#include "host/ip_address.h"

namespace lanefold {

// Whether a wg-quick file `text` has a peer whose AllowedIPs cover `subnet`
// and no `Table = off`. Keys and `off` are read without regard to case, as
// wg-quick reads them; comments (from '#') and blanks are left out.
bool NeedsTableOff(std::string_view text, const IpPrefix& subnet);

// "tunnel file <path>: its peers' AllowedIPs cover <subnet> and it has no
// Table = off: wg-quick adds a route of its own for the subnet, and a second
// such tunnel fails to come up (RTNETLINK answers: File exists); add the line
// Table = off to its [Interface] section" (the path escaped).
std::string TableOffWarning(std::string_view path, const IpPrefix& subnet);

// The warnings for the tunnels `names` in the directory `dir`, in order.
std::vector<std::string> TableOffWarnings(const std::string& dir,
                                          const std::vector<std::string>& names,
                                          const IpPrefix& subnet);

}  // namespace lanefold

#endif  // LANEFOLD_TUNNEL_CONF_CHECK_H_
