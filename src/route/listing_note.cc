/*
 * Finds the words for an empty listing by testing the directory step by step and returning the
 * first obstacle met. Nothing is logged or kept here: ControlLoop::TakeListing compares the text
 * with the one it said last, so the text must stay the same while the cause does.
 */
#include "route/listing_note.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "base/log_name.h"
#include "host/env.h"
#include "tunnel/wg.h"

namespace lanefold {

ListingNote NoTunnelNote() {
  const std::string etc = GetEnvOrDefault(kEnvEtcDir, kDefaultEtcDir);
  const std::string setting = std::string(" (") + kEnvEtcDir + ")";
  // An empty setting searches the root directory.
  const std::string dir = etc.empty() ? "/" : etc;
  const std::string shown = EscapeLogName(dir);
  // stat() would take pattern characters literally and report a missing directory, so a setting
  // like /etc/wg* goes straight to the last message.
  if (etc.find_first_of("*?[\\") == std::string::npos) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
      // ENOTDIR means that a parent in the path is no directory, so nothing can exist below it.
      if (errno == ENOENT || errno == ENOTDIR) {
        return {"no tunnel found: the configuration directory " + shown +
                    setting + " does not exist",
                LogPriority::kWarning};
      }
      return {"no tunnel found: cannot read the configuration directory " +
                  shown + setting + ": " + strerror(errno),
              LogPriority::kWarning};
    }
    if (!S_ISDIR(st.st_mode)) {
      return {"no tunnel found: " + shown + setting + " is not a directory",
              LogPriority::kWarning};
    }
    // stat() needs no read permission on the directory itself; only opening it shows whether it
    // can be listed.
    if (DIR* d = opendir(dir.c_str())) {
      closedir(d);
    } else {
      return {"no tunnel found: cannot read the configuration directory " +
                  shown + setting + ": " + strerror(errno),
              LogPriority::kWarning};
    }
  }
  return {"no tunnel found: " + EscapeLogName(InterfacesPattern()) +
              " matches no file (a tunnel's file name has a dot before "
              ".conf, like wg.a.conf)",
          LogPriority::kInfo};
}

ListingNote TunnelsFoundNote(size_t count) {
  return {std::to_string(count) +
              (count == 1 ? " tunnel found: " : " tunnels found: ") +
              EscapeLogName(InterfacesPattern()),
          LogPriority::kInfo};
}

}  // namespace lanefold
