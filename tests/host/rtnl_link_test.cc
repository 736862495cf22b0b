#include "host/rtnl_link.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <string>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::BytesOf;
using testing::NetlinkMessage;

std::string NewLink(unsigned flags) {
  ifinfomsg ifi = {};
  ifi.ifi_index = 5;
  ifi.ifi_flags = flags;
  return NetlinkMessage(RTM_NEWLINK, BytesOf(ifi),
                        {{IFLA_IFNAME, std::string("lf.a") + '\0'}});
}

std::string Refusal(int error) {
  nlmsgerr e = {};
  e.error = error;
  return NetlinkMessage(NLMSG_ERROR, BytesOf(e));
}

TEST(LinkFromAnswerTest, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    LinkState want;
  } cases[] = {
      {"up", NewLink(IFF_UP | IFF_RUNNING), LinkState::kUp},
      {"up without a carrier", NewLink(IFF_UP), LinkState::kUp},
      {"down", NewLink(0), LinkState::kDown},
      {"down with a carrier", NewLink(IFF_RUNNING), LinkState::kDown},
      {"a link message without its header", NetlinkMessage(RTM_NEWLINK, ""),
       LinkState::kDown},
      {"no such device", Refusal(-ENODEV), LinkState::kMissing},
      {"any other refusal", Refusal(-EPERM), LinkState::kMissing},
      {"cut short", NewLink(IFF_UP).substr(0, 20), LinkState::kMissing},
      {"nothing", "", LinkState::kMissing},
      {"a message of another kind", NetlinkMessage(RTM_NEWADDR, ""),
       LinkState::kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinkFromAnswer(c.bytes), c.want);
  }
}

// The real link check, unprivileged: the loopback device is there, names
// that are none are not, and names ip would refuse are never asked for.
TEST(RtnlLinkReaderTest, TheHostsLinks) {
  RtnlLinkReader links;
  EXPECT_TRUE(links.LinkExists("lo"));
  struct Case {
    const char* name;
    std::string ifc;
  } missing[] = {
      {"no such name", "lf-none-such"},
      {"no such alternative name", std::string(40, 'n')},
      {"longer than any name", std::string(128, 'n')},
      {"empty", ""},
      {"a zero byte", std::string("lo\0x", 4)},
  };
  for (const Case& c : missing) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(links.Link(c.ifc), LinkState::kMissing);
  }
}

}  // namespace
}  // namespace lanefold
