// What the control loop says about the tunnel listing when it turns empty
// or back: why no tunnel was found (the configuration directory does not
// exist, is no directory or cannot be read, or nothing in it matches), and
// how many were found again. The directory, an operator's setting, is
// escaped for the log.
//
// Reads WIREGUARD_ETC_DIR and looks at the directory; safe from any thread.
#ifndef LANEFOLD_ROUTE_LISTING_NOTE_H_
#define LANEFOLD_ROUTE_LISTING_NOTE_H_

#include <cstddef>
#include <string>

#include "base/journal.h"

namespace lanefold {

struct ListingNote {
  std::string text;
  LogPriority priority = LogPriority::kInfo;
};

// Why the listing is empty:
//   "no tunnel found: the configuration directory <dir> (WIREGUARD_ETC_DIR)
//    does not exist"                                          (warning)
//   "no tunnel found: <dir> (WIREGUARD_ETC_DIR) is not a directory"
//                                                             (warning)
//   "no tunnel found: cannot read the configuration directory <dir>
//    (WIREGUARD_ETC_DIR): <error>"                            (warning)
//   "no tunnel found: <dir>/*.*.conf matches no file (a tunnel's file name
//    has a dot before .conf, like wg.a.conf)"                 (info)
// A directory setting with pattern characters is not looked at: it gets
// the last line.
ListingNote NoTunnelNote();

// "N tunnels found: <dir>/*.*.conf" ("1 tunnel found: ..." for one).
ListingNote TunnelsFoundNote(size_t count);

}  // namespace lanefold

#endif  // LANEFOLD_ROUTE_LISTING_NOTE_H_
