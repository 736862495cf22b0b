/*
 * Checks the decision whether an address is the host's own, taken from the kernel's answer to a
 * route lookup. Hand-built netlink messages cover the three outcomes of reading an answer: local,
 * not local and unknown. RtnlLocalAddresses then asks a real kernel while `ip` changes the
 * addresses, and a fake clock controls when a kept answer runs out.
 */
#include "host/local_address.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <optional>
#include <string>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::BytesOf;
using testing::FakeClock;
using testing::InOwnNetns;
using testing::kNoNetns;
using testing::NetlinkMessage;
using testing::ShellOk;

// A route answer with no attributes: the route's type alone has to decide.
std::string Route(unsigned char type) {
  rtmsg rtm = {};
  rtm.rtm_family = AF_INET;
  rtm.rtm_dst_len = 32;
  rtm.rtm_type = type;
  return NetlinkMessage(RTM_NEWROUTE, BytesOf(rtm));
}

// Netlink carries errors as negative errno values, so callers pass them negated.
std::string Refusal(int error) {
  nlmsgerr e = {};
  e.error = error;
  return NetlinkMessage(NLMSG_ERROR, BytesOf(e));
}

// A refusal such as -ENETUNREACH is a definite no, whereas an answer that cannot be read is
// nullopt. The row cut to 20 bytes keeps the 16-byte netlink header and 4 bytes of the rtmsg,
// ending before the route type.
TEST(LocalFromAnswerTest, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<bool> want;
  } cases[] = {
      {"local", Route(RTN_LOCAL), true},
      {"unicast", Route(RTN_UNICAST), false},
      {"broadcast", Route(RTN_BROADCAST), false},
      {"no route", Refusal(-ENETUNREACH), false},
      {"a prohibit route", Refusal(-EACCES), false},
      {"a route message without its header", NetlinkMessage(RTM_NEWROUTE, ""),
       std::nullopt},
      {"cut short", Route(RTN_LOCAL).substr(0, 20), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalFromAnswer(c.bytes), c.want);
  }
}

// The host's own addresses, as the kernel routes them, in a namespace of
// the test's own; each answer holds for a second of the injected clock.
TEST(RtnlLocalAddressesTest, AnswersFromTheKernelAndKeepsThemForASecond) {
  const int status = InOwnNetns([] {
    // With nodad the IPv6 address skips duplicate address detection, so it is not still tentative
    // when the lookups start.
    if (!ShellOk("ip link set lo up && "
                 "ip link add lf0 type veth peer name lf1 && "
                 "ip link set lf0 up && ip link set lf1 up && "
                 "ip addr add 10.9.0.1/24 dev lf0 && "
                 "ip -6 addr add fd09::1/64 dev lf0 nodad"))
      return kNoNetns;
    FakeClock clock;
    RtnlLocalAddresses local(clock);
    auto is_local = [&local](const char* text) {
      return local.IsLocal(*ParseIpAddress(text));
    };
    const std::pair<const char*, std::optional<bool>> want[] = {
        {"10.9.0.1", true},   {"10.9.0.2", false}, {"127.0.0.1", true},
        {"192.0.2.1", false}, {"fd09::1", true},   {"fd09::2", false},
        {"::1", true},
    };
    // The rows return 11 to 17 on failure, so the status names the address: 13 is 127.0.0.1.
    int code = 10;
    for (const auto& [text, w] : want) {
      ++code;
      // An unknown answer equals neither true nor false, so it fails the row too.
      if (is_local(text) != w) return code;
    }
    if (!ShellOk("ip addr del 10.9.0.1/24 dev lf0")) return 30;
    if (is_local("10.9.0.1") != true) return 31;  // kept for the second
    clock.Advance(1);
    if (is_local("10.9.0.1") != false) return 32;
    // This address has not been asked about before, so no kept answer hides it and the clock need
    // not move.
    if (!ShellOk("ip addr add 10.9.0.7/32 dev lf0")) return 33;
    if (is_local("10.9.0.7") != true) return 34;
    return 0;
  });
  if (status == kNoNetns) GTEST_SKIP() << "no network namespace of its own";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace lanefold
