#include "host/rtnl_link.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::BytesOf;
using testing::InOwnNetns;
using testing::kNoNetns;
using testing::NetlinkMessage;
using testing::ShellOk;

std::string LinkMessage(uint16_t type, int index, const std::string& name,
                        unsigned flags) {
  ifinfomsg ifi = {};
  ifi.ifi_index = index;
  ifi.ifi_flags = flags;
  std::vector<std::pair<uint16_t, std::string>> attrs;
  if (!name.empty()) attrs.push_back({IFLA_IFNAME, name + '\0'});
  return NetlinkMessage(type, BytesOf(ifi), attrs);
}

std::string NewLink(unsigned flags) {
  return LinkMessage(RTM_NEWLINK, 5, "lf.a", flags);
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

// Links are kept from answers only; announcements then keep them true.
TEST(LinkTableTest, Table) {
  auto link = [](int index, const std::string& name, unsigned flags) {
    return LinkMessage(RTM_NEWLINK, index, name, flags);
  };
  auto gone = [](int index, const std::string& name) {
    return LinkMessage(RTM_DELLINK, index, name, 0);
  };
  struct Step {
    bool answer;  // an answer to a request, else announcements
    std::string bytes;
  };
  using Want = std::vector<std::pair<std::string, std::optional<LinkState>>>;
  const std::optional<LinkState> unknown;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Want want;
  } cases[] = {
      {"an answer keeps the link",
       {{true, link(5, "lf.a", IFF_UP)}},
       {{"lf.a", LinkState::kUp}, {"lf.b", unknown}}},
      {"a link only announced is not kept",
       {{false, link(5, "lf.a", IFF_UP)}},
       {{"lf.a", unknown}}},
      {"announcements take it down and up again",
       {{true, link(5, "lf.a", IFF_UP)},
        {false, link(5, "lf.a", 0)},
        {false, link(5, "lf.a", IFF_UP) + link(5, "lf.a", 0)}},
       {{"lf.a", LinkState::kDown}}},
      {"a rename forgets the old name",
       {{true, link(5, "lf.a", IFF_UP)}, {false, link(5, "lf.b", IFF_UP)}},
       {{"lf.a", unknown}, {"lf.b", LinkState::kUp}}},
      {"a deletion forgets it, and its index given again is not kept",
       {{true, link(5, "lf.a", IFF_UP)},
        {false, gone(5, "lf.a") + link(5, "lf.a", 0)}},
       {{"lf.a", unknown}}},
      {"another link of the old name is not the one kept",
       {{true, link(5, "lf.a", IFF_UP)},
        {false, link(6, "lf.a", 0)},
        {false, link(5, "lf.b", IFF_UP)}},
       {{"lf.a", unknown}, {"lf.b", LinkState::kUp}}},
      {"two links of one name answer for neither",
       {{true, link(5, "lf.a", IFF_UP)}, {true, link(6, "lf.a", 0)}},
       {{"lf.a", unknown}}},
      {"a link announced without a name is forgotten",
       {{true, link(5, "lf.a", IFF_UP)}, {false, link(5, "", IFF_UP)}},
       {{"lf.a", unknown}}},
      {"bytes that are not whole messages forget every link",
       {{true, link(5, "lf.a", IFF_UP)},
        {true, link(6, "lf.b", IFF_UP)},
        {false, link(5, "lf.a", 0).substr(0, 20)}},
       {{"lf.a", unknown}, {"lf.b", unknown}}},
      {"other messages are passed over",
       {{true, link(5, "lf.a", IFF_UP)},
        {false, NetlinkMessage(RTM_NEWADDR, std::string(16, '\0')) +
                    NetlinkMessage(RTM_DELLINK, "")}},
       {{"lf.a", LinkState::kUp}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkTable table;
    for (const Step& step : c.steps) {
      if (step.answer) {
        table.Apply(*reinterpret_cast<const nlmsghdr*>(step.bytes.data()),
                    true);
      } else {
        table.ApplyAnnouncements(step.bytes);
      }
    }
    for (const auto& [name, state] : c.want) {
      SCOPED_TRACE(name);
      EXPECT_EQ(table.Find(name), state);
    }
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

// Each answer is the kernel's state at the time of asking, whether the link
// is kept from announcements or not: changes are seen at once, a rename and
// a deletion forget the old name, and announcements lost to an overflow
// (a flood of MTU changes nobody reads) do not leave a stale state behind.
// Real sockets in a network namespace of a child process of its own; needs
// root, `ip` and veth.
TEST(RtnlLinkReaderTest, FollowsTheKernelsChanges) {
  const int status = InOwnNetns([] {
    if (!ShellOk("ip link add lf0 type veth peer name lf1")) return kNoNetns;
    RtnlLinkReader links;
    struct Step {
      const char* command;  // run before the checks; empty: none
      std::vector<std::pair<const char*, LinkState>> want;
    } steps[] = {
        {"", {{"lf0", LinkState::kDown}, {"lf1", LinkState::kDown}}},
        {"ip link set lf0 up", {{"lf0", LinkState::kUp}}},
        {"ip link set lf0 down", {{"lf0", LinkState::kDown}}},
        {"ip link set lf0 name lf9",
         {{"lf0", LinkState::kMissing}, {"lf9", LinkState::kDown}}},
        {"ip link set lf9 up", {{"lf9", LinkState::kUp}}},
        {"ip link del lf9",
         {{"lf9", LinkState::kMissing}, {"lf1", LinkState::kMissing}}},
        {"ip link add lf9 type veth peer name lf1 && ip link set lf1 up",
         {{"lf9", LinkState::kDown}, {"lf1", LinkState::kUp}}},
    };
    int code = 10;
    for (const Step& step : steps) {
      ++code;
      if (*step.command != '\0' && !ShellOk(step.command)) return code;
      for (const auto& [ifc, state] : step.want) {
        if (links.Link(ifc) != state) return code;
      }
    }
    std::string flood;
    for (int i = 0; i < 3000; ++i)
      flood += "link set lf1 mtu " + std::to_string(1400 + i % 2) + "\n";
    flood += "link set lf1 down\n";
    FILE* f = popen("ip -batch - >/dev/null 2>&1", "w");
    if (f == nullptr) return 3;
    fputs(flood.c_str(), f);
    if (pclose(f) != 0) return 3;
    return links.Link("lf1") == LinkState::kDown ? 0 : 4;
  });
  if (status == kNoNetns) GTEST_SKIP() << "needs root, `ip` and veth";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace lanefold
