/*
 * Checks how the bytes of a netlink answer are split into messages and judged, first on messages
 * built by hand and then on real sockets. Data, Done and ErrorMessage build the input;
 * ScanNetlinkAnswer gets it buffer by buffer, calls a reader for the messages that belong to the
 * answer and tells of its end through `done` or an Error. WholeNetlinkMessages and
 * ForEachNetlinkMessage are tried on broken lengths. The later tests fill a NetlinkRequest, header
 * first and attributes after, and hand it to Query on a socket opened beforehand.
 */
#include "host/netlink.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace lanefold {
namespace {

using testing::BytesOf;
using testing::NetlinkMessage;

// Foreign messages in the table use a neighbouring number, sequence 6 or port 4243, and keep the
// other one right. A scan that compared just one of the two would let some of them in.
constexpr uint32_t kSeq = 7;
constexpr uint32_t kPort = 4242;

// A data message of the answer (or of another, by `seq` and `pid`); its
// payload is its name, so the test can tell which messages were read.
std::string Data(const char* name, uint16_t flags = NLM_F_MULTI,
                 uint32_t seq = kSeq, uint32_t pid = kPort) {
  return NetlinkMessage(RTM_NEWLINK, name, {}, flags, seq, pid);
}

std::string Done(int status = 0, uint32_t seq = kSeq) {
  // The payload is an int status: 0 ends a dump well, a negative errno such as -EMSGSIZE says that
  // the kernel gave up on it.
  return NetlinkMessage(NLMSG_DONE, BytesOf(status), {}, NLM_F_MULTI, seq,
                        kPort);
}

std::string ErrorMessage(int error, uint32_t seq = kSeq) {
  // An error of 0 is an acknowledgement, a negative errno a refusal. The request header copied
  // inside the struct stays zero, so an error has to be matched by the sequence of the message
  // that carries it.
  nlmsgerr e = {};
  e.error = error;
  return NetlinkMessage(NLMSG_ERROR, BytesOf(e), {}, 0, seq, kPort);
}

TEST(ScanNetlinkAnswerTest, Table) {
  // A buffer is checked as a whole before its first message is read. In the case cut to 30 bytes,
  // `a` fills the first 20 and is intact, yet nothing is read, because the message behind it has
  // just 10 of its 16 header bytes.
  struct Case {
    const char* name;
    // The buffers as received, one after another.
    std::vector<std::string> buffers;
    // Decides two things: whether a message without NLM_F_MULTI ends the answer (it does for a
    // request, not for a dump), and whether an error text says "dump" or "request".
    bool dump;
    // The data messages read, by name, space-separated.
    const char* read;
    // False when an error ends the answer as well as when more is still to come, so `done` tells
    // when to stop only together with the Error.
    bool done;
    // The error that ends the answer; nullptr: none.
    const char* error = nullptr;
  } cases[] = {
      {"a dump", {Data("a") + Data("b") + Done()}, true, "a b", true},
      {"a dump in parts",
       {Data("a"), Data("b"), Data("c") + Done()},
       true,
       "a b c",
       true},
      {"a dump not over yet", {Data("a") + Data("b")}, true, "a b", false},
      {"an empty dump", {Done()}, true, "", true},
      {"another sequence passed over",
       {Data("late", NLM_F_MULTI, kSeq - 1) + Done(0, kSeq - 1) + Data("a") +
        Done()},
       true,
       "a",
       true},
      {"another port passed over",
       {Data("stray", NLM_F_MULTI, kSeq, kPort + 1) + Data("a") + Done()},
       true,
       "a",
       true},
      {"an error of another sequence passed over",
       {ErrorMessage(-EBUSY, kSeq - 1), Data("a") + Done()},
       true,
       "a",
       true},
      {"what follows the end is passed over",
       {Data("a") + Done() + Data("b")},
       true,
       "a",
       true},
      {"control messages carry nothing",
       {NetlinkMessage(NLMSG_NOOP, "", {}, 0, kSeq, kPort) + Data("a") +
        NetlinkMessage(NLMSG_OVERRUN, "", {}, 0, kSeq, kPort) + Done()},
       true,
       "a",
       true},
      {"a request's one message ends it",
       {Data("a", 0) + Data("b", 0)},
       false,
       "a",
       true},
      {"a request's answer in several messages",
       {Data("a") + Data("b"), Done()},
       false,
       "a b",
       true},
      {"a dump goes on past a message that is not marked as a part",
       {Data("a", 0) + Data("b", 0), Done()},
       true,
       "a b",
       true},
      {"an acknowledgement", {ErrorMessage(0)}, false, "", true},
      {"the kernel refuses a dump",
       {ErrorMessage(-EBUSY)},
       true,
       "",
       false,
       "netlink: thing dump: Device or resource busy"},
      {"the kernel refuses a request",
       {ErrorMessage(-ENODEV)},
       false,
       "",
       false,
       "netlink: thing request: No such device"},
      {"an error after part of a dump",
       {Data("a"), ErrorMessage(-ENOBUFS)},
       true,
       "a",
       false,
       "netlink: thing dump: No buffer space available"},
      {"an error message too short to say why",
       {NetlinkMessage(NLMSG_ERROR, "", {}, 0, kSeq, kPort)},
       true,
       "",
       false,
       "netlink: thing dump: Bad message"},
      {"a dump the kernel could not finish",
       {Data("a") + Done(-EMSGSIZE)},
       true,
       "a",
       false,
       "netlink: thing dump: Message too long"},
      {"a dump interrupted by a change",
       {Data("a"), Data("b", NLM_F_MULTI | NLM_F_DUMP_INTR) + Done()},
       true,
       "a",
       false,
       "netlink: thing dump: Interrupted system call"},
      {"cut short",
       {(Data("a") + Done()).substr(0, 30)},
       true,
       "",
       false,
       "netlink: a thing message is cut short"},
      {"a header alone, cut short",
       {Data("a").substr(0, 10)},
       true,
       "",
       false,
       "netlink: a thing message is cut short"},
      {"a message the reader refuses ends the answer",
       {Data("a") + Data("bad") + Data("c") + Done()},
       true,
       "a",
       false,
       "bad message"},
      {"nothing yet", {""}, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetlinkAnswer answer;
    answer.seq = kSeq;
    answer.portid = kPort;
    answer.subject = "thing";
    answer.dump = c.dump;
    std::string read;
    auto on_message = [&](const nlmsghdr& m) {
      const std::string name(
          static_cast<const char*>(mnl_nlmsg_get_payload(&m)),
          mnl_nlmsg_get_payload_len(&m));
      // The refusal comes before the name is added, so for a, bad, c the text read is "a". `c` is
      // missing too, since the scan stops at the reader's first Error.
      if (name.rfind("bad", 0) == 0) return Error::New("bad message");
      if (!read.empty()) read += ' ';
      // Drops what follows a NUL, which would otherwise spoil the comparison with the expected
      // text. Without a NUL, find gives npos and substr keeps the whole name.
      read += name.substr(0, name.find('\0'));
      return Error::None();
    };
    bool done = false;
    Error err;
    // `done` and `err` outlive the loop because an answer may span buffers: the dump in parts
    // takes three and is done on the third. Stopping at an error or at the end leaves later
    // buffers unscanned, as a receiving caller would.
    for (const std::string& bytes : c.buffers) {
      err = ScanNetlinkAnswer(bytes, answer, on_message, done);
      if (err.failed() || done) break;
    }
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(done, c.done);
    if (c.error == nullptr) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      // An expected error that did not come leaves the test at once, so the cases after it are not
      // run.
      ASSERT_TRUE(err.failed());
      EXPECT_EQ(err.text(), c.error);
    }
  }
}

// Recorded bytes come with their own sequence and port: an answer that
// names neither reads them all.
TEST(ScanNetlinkAnswerTest, AnyAnswerReadsEverySequence) {
  // Left as constructed, with neither seq nor portid set. The messages below carry sequences 1, 2
  // and 7 and ports 0, 9 and 4242; two are still read and the third still ends the answer.
  NetlinkAnswer any;
  int read = 0;
  bool done = false;
  ASSERT_TRUE(
      ScanNetlinkAnswer(
          Data("a", NLM_F_MULTI, 1, 0) + Data("b", NLM_F_MULTI, 2, 9) + Done(),
          any,
          [&](const nlmsghdr&) {
            ++read;
            return Error::None();
          },
          done)
          .ok());
  EXPECT_EQ(read, 2);
  EXPECT_TRUE(done);
}

// A length of 2^31 or more, whatever follows it, is not a whole message:
// read as an int it once passed the walk's check and sent the walk out of
// the bytes (0xFFFFFFF0) or, its alignment wrapping to 0, round in place
// for ever (0xFFFFFFFF). Found by fuzzing WholeNetlinkMessages.
TEST(WholeNetlinkMessagesTest, LengthsOf2To31AndMoreAreNotWhole) {
  // Rounded up to a multiple of 4 in 32 bits, 0x80000001 becomes 0x80000004 and 0xFFFFFFFC stays
  // as it is, while 0xFFFFFFFD and 0xFFFFFFFF wrap to 0. The list holds values on both sides of
  // that wrap.
  for (const uint32_t len : {0x80000000u, 0x80000001u, 0xFFFFFFF0u, 0xFFFFFFFCu,
                             0xFFFFFFFDu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(len);
    std::string huge = Data("x");
    nlmsghdr h;
    // The length is changed in a copy of the header and written back, because a string's bytes are
    // no nlmsghdr object to be written through a pointer.
    memcpy(&h, huge.data(), sizeof h);
    h.nlmsg_len = len;
    memcpy(huge.data(), &h, sizeof h);
    // The broken message is tried alone and behind a whole one. `called` must stay 0 both times,
    // so the walk has to refuse the bytes before it hands out even the good `a`.
    for (const std::string& bytes : {huge, Data("a") + huge}) {
      EXPECT_FALSE(WholeNetlinkMessages(bytes));
      int called = 0;
      EXPECT_FALSE(
          ForEachNetlinkMessage(bytes, [&](const nlmsghdr&) { ++called; }));
      EXPECT_EQ(called, 0);
      NetlinkAnswer answer;
      bool done = false;
      const Error err = ScanNetlinkAnswer(
          bytes, answer, [](const nlmsghdr&) { return Error::None(); }, done);
      EXPECT_EQ(err.text(), "netlink: a netlink message is cut short");
      EXPECT_FALSE(done);
    }
  }
}

// The walk's other bounds: a message is whole only with its padding, and a
// length below the header's is never one.
TEST(WholeNetlinkMessagesTest, Table) {
  const std::string a = Data("a");
  // `bytes` is a copy, so `a` stays intact for the other cases. The length field changes, the
  // number of bytes held does not.
  auto with_len = [](std::string bytes, uint32_t len) {
    nlmsghdr h;
    memcpy(&h, bytes.data(), sizeof h);
    h.nlmsg_len = len;
    memcpy(bytes.data(), &h, sizeof h);
    return bytes;
  };
  // `a` is 20 bytes: 16 of header, one of name, 3 of padding. A length of 17 rounds up to 20 and
  // is whole, but not once the bytes themselves are cut to 17. A length of 15 does not even cover
  // the header.
  struct Case {
    const char* name;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"nothing", "", true},
      {"one", a, true},
      {"two", a + Data("bb"), true},
      {"a length below the header's", with_len(a, 15), false},
      {"a length of 0", with_len(a, 0), false},
      {"a length past the bytes", with_len(a, a.size() + 4), false},
      {"a length that its padding makes whole", with_len(a, a.size() - 3),
       true},
      {"a last message without its padding",
       with_len(a, a.size() - 3).substr(0, a.size() - 3), false},
      {"bytes after the last message", a + "xyz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WholeNetlinkMessages(c.bytes), c.whole);
  }
}

TEST(NetlinkRequestTest, Layout) {
  NetlinkRequest req(RTM_GETLINK, NLM_F_DUMP);
  // PutHeader returns a pointer into the request itself, so fields are set in place. It has to
  // come before the attributes, which are laid out behind it.
  auto* ifi = static_cast<ifinfomsg*>(req.PutHeader(sizeof(ifinfomsg)));
  ifi->ifi_index = 3;
  req.PutString(IFLA_IFNAME, "lf.a");
  req.PutU32(IFLA_EXT_MASK, 0);
  EXPECT_TRUE(req.whole());
  EXPECT_TRUE(req.dump());
  const nlmsghdr* nlh = req.message();
  EXPECT_EQ(nlh->nlmsg_type, RTM_GETLINK);
  // The constructor adds NLM_F_REQUEST on its own; the caller passed just the dump flag.
  EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  // Header, ifinfomsg, "lf.a\0" padded to 8 plus 4, a u32 attribute.
  EXPECT_EQ(nlh->nlmsg_len, 16u + 16u + 12u + 8u);
  EXPECT_EQ(
      static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh))->ifi_index, 3);
  EXPECT_FALSE(NetlinkRequest(RTM_GETLINK, 0).dump());
}

// A request that would not fit is never sent.
TEST(NetlinkRequestTest, AnOverflowIsRefused) {
  NetlinkRequest req(RTM_GETLINK, 0);
  req.PutHeader(sizeof(ifinfomsg));
  // The put that overflows is not checked here: the request remembers it, and whole() tells of it
  // afterwards.
  req.PutString(IFLA_IFNAME, std::string(4096, 'x'));
  EXPECT_FALSE(req.whole());
  NetlinkSocket nl;
  ASSERT_TRUE(NetlinkSocket::Open({}, nl).ok());
  // The socket is open, so the refusal can come from the request alone, and the reader must not be
  // called.
  Error err = nl.Query(req, "link", [](const nlmsghdr&) {
    ADD_FAILURE() << "an answer to a request never sent";
    return Error::None();
  });
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), "netlink: send: the request does not fit");
}

// The names of the host's links, by a real dump (unprivileged).
std::vector<std::string> DumpLinkNames(NetlinkSocket& nl, Error& err) {
  std::vector<std::string> names;
  NetlinkRequest req(RTM_GETLINK, NLM_F_DUMP);
  static_cast<ifinfomsg*>(req.PutHeader(sizeof(ifinfomsg)))->ifi_family =
      AF_UNSPEC;
  err = nl.Query(req, "link", [&](const nlmsghdr& m) {
    const nlattr* name = nullptr;
    // libmnl takes a plain function pointer, so the lambda cannot capture and reaches `name`
    // through the void pointer. The offset skips the ifinfomsg to the first attribute, and
    // MNL_CB_OK goes on to the next.
    mnl_attr_parse(
        &m, sizeof(ifinfomsg),
        [](const nlattr* attr, void* data) {
          if (mnl_attr_get_type(attr) == IFLA_IFNAME)
            *static_cast<const nlattr**>(data) = attr;
          return MNL_CB_OK;
        },
        &name);
    // The attribute points into the message, so its text is copied into the list at once. A link
    // without a name adds nothing.
    if (name != nullptr) names.emplace_back(mnl_attr_get_str(name));
    return Error::None();
  });
  // After an error the list may hold the links read before it, so the caller has to look at `err`
  // first.
  return names;
}

TEST(NetlinkSocketTest, DumpsTheHostsLinks) {
  NetlinkOptions options;
  options.receiveBound = kNetlinkQueryBound;
  NetlinkSocket nl;
  ASSERT_TRUE(NetlinkSocket::Open(options, nl).ok());
  EXPECT_GE(nl.fd(), 0);
  // Port 0 is the kernel's own address, so an open socket must have another.
  EXPECT_NE(nl.portid(), 0u);
  // The late answer to a request of another sequence lies ahead of the
  // dump's in the socket: it is passed over, not read as the dump's.
  NetlinkRequest stale(RTM_GETLINK, 0);
  static_cast<ifinfomsg*>(stale.PutHeader(sizeof(ifinfomsg)))->ifi_index = 1;
  // This request goes out by sendto and not by Query, so its sequence is set by hand, to one far
  // from what the dumps below use.
  stale.message()->nlmsg_seq = 1000;
  // nl_pid stays 0, which addresses the kernel.
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  ASSERT_EQ(sendto(nl.fd(), stale.message(), stale.message()->nlmsg_len, 0,
                   reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel),
            static_cast<ssize_t>(stale.message()->nlmsg_len));
  // The second dump on the same socket would go wrong if the first left a part of its answer
  // unread.
  for (int i = 0; i < 2; ++i) {
    Error err;
    const std::vector<std::string> names = DumpLinkNames(nl, err);
    ASSERT_TRUE(err.ok()) << err.text();
    // The stale request asked for index 1, the loopback device, so its answer names "lo" as well:
    // taken for a part of the dump, it would make the count 2.
    EXPECT_EQ(std::count(names.begin(), names.end(), "lo"), 1);
  }
}

TEST(NetlinkSocketTest, TheKernelsRefusalIsAnError) {
  NetlinkOptions options;
  options.receiveBound = kNetlinkQueryBound;
  NetlinkSocket nl;
  ASSERT_TRUE(NetlinkSocket::Open(options, nl).ok());
  // No index is set, so the kernel looks the link up by its name. Without the dump flag the error
  // text says "request".
  NetlinkRequest req(RTM_GETLINK, 0);
  req.PutHeader(sizeof(ifinfomsg));
  req.PutString(IFLA_IFNAME, "lf-none-such");
  Error err = nl.Query(req, "link", [](const nlmsghdr&) {
    ADD_FAILURE() << "a link that does not exist";
    return Error::None();
  });
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), "netlink: link request: No such device");
}

// With nothing to read, a receive ends: at once on a socket for
// announcements, at the bound on a query socket.
TEST(NetlinkSocketTest, ANothingToReadEnds) {
  NetlinkOptions announcements;
  announcements.nonblocking = true;
  NetlinkOptions bounded;
  bounded.receiveBound = std::chrono::milliseconds(20);
  for (const NetlinkOptions& options : {announcements, bounded}) {
    // Each socket is new and sends no request, so no answer is due. Both ways of ending give
    // EAGAIN, which does not tell whether a bound ran out.
    NetlinkSocket nl;
    ASSERT_TRUE(NetlinkSocket::Open(options, nl).ok());
    std::string_view bytes;
    EXPECT_EQ(nl.Receive(bytes), EAGAIN);
  }
}

}  // namespace
}  // namespace lanefold
