// The kernel's multipath hash policy, read once at start for resilient
// route groups: an operator who asks for flows to keep their tunnel also
// expects them to be spread over the tunnels flow by flow, which they are
// only when the hash takes in the ports. With addresses only, every flow
// between two hosts takes one tunnel.
//
// net.ipv4.fib_multipath_hash_policy: 0 hashes the addresses, 1 the ports
// too, 2 the addresses (an encapsulated packet's inner ones), 3 the fields
// of fib_multipath_hash_fields. net.ipv6's: the same, but 0 and 2 take in
// the flow label and the next header too, so flows of senders that label
// them (Linux does by default) are spread even then.
//
// The files are read in-process, bounded; a file that cannot be read, or
// holds anything but a number, says nothing.
//
// Thread rules: pure functions but for the read, which touches only the
// files named; safe from any thread.
#ifndef LANEFOLD_HOST_HASH_POLICY_H_
#define LANEFOLD_HOST_HASH_POLICY_H_

#include <optional>
#include <string>

namespace lanefold {

// The note for the family's policy text `policy` and, for policy 3, its
// fields text `fields` (the files' contents); nothing when the hash takes
// in the ports, or when a text is not a number.
std::optional<std::string> AddressOnlyHashNote(
    bool v6, const std::optional<std::string>& policy,
    const std::optional<std::string>& fields);

// The note for the family's files under `procSys` (/proc/sys but in
// tests).
std::optional<std::string> ReadAddressOnlyHashNote(
    bool v6, const std::string& procSys = "/proc/sys");

}  // namespace lanefold

#endif  // LANEFOLD_HOST_HASH_POLICY_H_
