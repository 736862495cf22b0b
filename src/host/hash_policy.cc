/*
 * Turns the kernel's multipath hash settings into a note for the operator when the ports play no
 * part in spreading flows. ReadAddressOnlyHashNote fetches the texts through ReadBounded and hands
 * them to AddressOnlyHashNote, which parses them with Number and decides without touching a file.
 * A needed text that is missing, too long or not a number becomes an empty optional and ends in no
 * note, not an error.
 */
#include "host/hash_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/scoped_fd.h"

namespace lanefold {
namespace {

// A sysctl's value is one number and a line feed; more is not one.
constexpr size_t kSysctlBound = 64;

// The source and destination ports, outer and inner, among the fields of
// policy 3.
constexpr uint64_t kPortFields = 0x0010 | 0x0020 | 0x0400 | 0x0800;
constexpr uint64_t kFlowLabelField = 0x0008;

// A whole number as the kernel writes a sysctl: decimal (the fields also
// as 0x hexadecimal), a line feed after it.
std::optional<uint64_t> Number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  // strtoull would skip a leading space and accept a sign, wrapping "-1" to a huge value.
  if (t.empty() || t[0] == '-' || t[0] == '+' || t[0] == ' ')
    return std::nullopt;
  char* end = nullptr;
  // Base 0 takes the notation from the prefix: "0x0030" gives 48, "3" gives 3.
  const unsigned long long v = strtoull(t.c_str(), &end, 0);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

std::optional<std::string> ReadBounded(const std::string& path) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  char buf[kSysctlBound];
  const ssize_t n = read(fd.get(), buf, sizeof buf);
  // A full buffer may hold a cut-off value, so at most 63 bytes are accepted.
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::optional<std::string> AddressOnlyHashNote(
    bool v6, const std::optional<std::string>& policy,
    const std::optional<std::string>& fields) {
  const std::optional<uint64_t> p = Number(policy);
  if (!p) return std::nullopt;
  const std::string name = std::string("net.") + (v6 ? "ipv6" : "ipv4") +
                           ".fib_multipath_hash_policy";
  std::string is = name + " is " + std::to_string(*p);
  bool label = v6;
  if (*p == 3) {
    const std::optional<uint64_t> f = Number(fields);
    // Any one port bit is enough for silence: 0x0037 has 0x0010 and 0x0020 set. 0x000f has none,
    // but its 0x0008 sets `label` for IPv6.
    if (!f || (*f & kPortFields) != 0) return std::nullopt;
    label = v6 && (*f & kFlowLabelField) != 0;
    is += std::string(" and net.") + (v6 ? "ipv6" : "ipv4") +
          ".fib_multipath_hash_fields holds no port";
  } else if (*p != 0 && *p != 2) {
    return std::nullopt;
  }
  const std::string what =
      label ? "their addresses and flow label, not their ports: flows between "
              "two hosts share one tunnel unless their senders label them"
            : "their addresses, not their ports: all flows between two hosts "
              "share one tunnel";
  return is + ": the kernel spreads flows over the tunnels by " + what +
         " (set it to 1 to spread them by their ports too)";
}

std::optional<std::string> ReadAddressOnlyHashNote(bool v6,
                                                   const std::string& procSys) {
  const std::string dir = procSys + (v6 ? "/net/ipv6/" : "/net/ipv4/");
  const std::optional<std::string> policy =
      ReadBounded(dir + "fib_multipath_hash_policy");
  std::optional<std::string> fields;
  // An unreadable policy gives an empty optional, which never equals 3.
  if (Number(policy) == 3u)
    fields = ReadBounded(dir + "fib_multipath_hash_fields");
  return AddressOnlyHashNote(v6, policy, fields);
}

}  // namespace lanefold
