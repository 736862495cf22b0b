#include "host/rtnl_link.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdio>
#include <iterator>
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

// A name is asked for as the kernel keeps it: one that fits the name field
// (15 bytes) as a name, a longer one as an alternative name, up to the
// longest the kernel keeps (127 bytes). Real sockets in a network namespace
// of a child process of its own; needs root, `ip` and veth.
TEST(RtnlLinkReaderTest, AlternativeNamesOfEveryLength) {
  const int status = InOwnNetns([] {
    if (!ShellOk("ip link add lf0 type veth peer name lf1")) return kNoNetns;
    const std::string names[] = {std::string(15, 'a'), std::string(16, 'b'),
                                 std::string(17, 'c'), std::string(127, 'd')};
    if (!ShellOk("ip link set lf1 name " + names[0])) return 2;
    for (size_t i = 1; i < std::size(names); ++i) {
      if (!ShellOk("ip link property add dev lf0 altname " + names[i]))
        return kNoNetns;
    }
    RtnlLinkReader links;
    int code = 10;
    for (const std::string& name : names) {
      ++code;
      // Twice: the second answer may come from what is kept.
      for (int i = 0; i < 2; ++i) {
        if (links.Link(name) != LinkState::kDown) return code;
      }
      // One byte more is no interface.
      if (links.Link(name + "x") != LinkState::kMissing) return code + 10;
    }
    return 0;
  });
  if (status == kNoNetns)
    GTEST_SKIP() << "needs root, `ip`, veth and alternative names";
  EXPECT_EQ(status, 0);
}

// The netlink socket of this process joined to the group of link
// announcements; -1 when there is none.
int LinkAnnouncementsSocket() {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_nl addr = {};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.nl_family != AF_NETLINK)
      continue;
    if ((addr.nl_groups & RTMGRP_LINK) != 0) return fd;
  }
  return -1;
}

// More announcements wait than are read before one answer (none lost: the
// socket's buffer holds them all): the links kept are asked for again, so
// a change announced past the bound is not answered stale. Needs root, `ip`
// and veth.
TEST(RtnlLinkReaderTest, PastTheReadBoundTheLinksAreAskedAgain) {
  const int status = InOwnNetns([] {
    if (!ShellOk("ip link add lf0 type veth peer name lf1 && "
                 "ip link set lf1 up"))
      return kNoNetns;
    RtnlLinkReader links;
    if (links.Link("lf1") != LinkState::kUp) return 2;
    const int watch = LinkAnnouncementsSocket();
    if (watch < 0) return 3;
    // Room for every announcement below, so none is lost to an overflow
    // (which forgets every link on its own).
    const int room = 256 << 20;
    if (setsockopt(watch, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      return kNoNetns;
    // Each change of the MTU of lf0 is an announcement of its own, more of
    // them than are read before an answer; lf1 goes down after them all.
    std::string changes;
    for (int i = 0; i < 1500; ++i)
      changes += "link set lf0 mtu " + std::to_string(1400 + i % 2) + "\n";
    changes += "link set lf1 down\n";
    FILE* f = popen("ip -batch - >/dev/null 2>&1", "w");
    if (f == nullptr) return 4;
    fputs(changes.c_str(), f);
    if (pclose(f) != 0) return 4;
    if (links.Link("lf1") != LinkState::kDown) return 5;
    return links.Link("lf0") == LinkState::kDown ? 0 : 6;
  });
  if (status == kNoNetns) GTEST_SKIP() << "needs root, `ip` and veth";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace lanefold
