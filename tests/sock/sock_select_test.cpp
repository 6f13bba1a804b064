// SOCK_SELECT through the real module: readiness of data and of a waiting connection, the result
// vector in list order, invalid indices, the timeout, the user's interrupt, and descriptors beyond
// select's historical limit of 1024.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "sock_fixture.h"

namespace {

using namespace socktest;

class SockSelect : public SockTest {
 protected:
  // SOCK_SELECT's result: a scalar outcome, or the readable indices.
  struct Outcome {
    bool vector = false;
    int scalar = 0;
    std::vector<double> indices;
    double seconds = 0;
  };
  Outcome Select(IDL_VPTR list, double timeout) {
    Outcome o;
    const double start = Now();
    khost::CallResult r = Call("SOCK_SELECT", {list, khost::Scalar(IDL_TYP_DOUBLE, timeout)});
    o.seconds = Now() - start;
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return o;
    o.vector = (r.value->flags & IDL_V_ARR) != 0;
    if (o.vector) {
      EXPECT_EQ(r.value->type, IDL_TYP_LONG);
      o.indices = khost::ValuesAsDouble(r.value);
    } else {
      EXPECT_EQ(r.value->type, IDL_TYP_LONG);
      o.scalar = r.value->value.l;
    }
    return o;
  }
  IDL_VPTR List(const std::vector<IDL_LONG> &indices) {
    return khost::Vector<IDL_LONG>(IDL_TYP_LONG, indices);
  }
};

TEST_F(SockSelect, ReportsOnlyTheReadableEntriesInListOrder) {
  Pair p = ConnectedPair();
  Pair q = ConnectedPair();
  // Nothing waiting: 0 at once.
  Outcome none = Select(List({p.server, q.server}), 0);
  EXPECT_FALSE(none.vector);
  EXPECT_EQ(none.scalar, 0);

  ASSERT_EQ(Send(q.client, khost::StringOf("x")), 1);
  Outcome one = Select(List({p.server, q.server}), 5);
  ASSERT_TRUE(one.vector);
  EXPECT_EQ(one.indices, std::vector<double>{static_cast<double>(q.server)});

  // Both readable, listed in another order, one of them twice: each once, in the list's order.
  ASSERT_EQ(Send(p.client, khost::StringOf("y")), 1);
  Outcome both = Select(List({q.server, p.client, q.server, p.server}), 5);
  ASSERT_TRUE(both.vector);
  EXPECT_EQ(both.indices,
            (std::vector<double>{static_cast<double>(q.server), static_cast<double>(p.server)}));

  // Any numeric list: a scalar index, floats.
  Outcome scalar = Select(L(q.server), 1);
  EXPECT_EQ(scalar.indices, std::vector<double>{static_cast<double>(q.server)});
  Outcome floats = Select(khost::Vector<float>(IDL_TYP_FLOAT, {static_cast<float>(p.server)}), 1);
  EXPECT_EQ(floats.indices, std::vector<double>{static_cast<double>(p.server)});
}

// A listener is readable while a connection waits to be accepted; a connection when its peer has
// closed. Both come from a second process.
TEST_F(SockSelect, ListenerAndClosedPeerAreReadable) {
  Peer peer([] {
    const int port = Peer::ChildHear();
    PEER_CHECK(port > 0);
    const int c = ChildLong("SOCK_CONNECT", {UL(Loopback()), L(port)});
    PEER_CHECK(c == 0);
    PEER_CHECK(Peer::ChildHear() > 0);
    PEER_CHECK(ChildLong("SOCK_CLOSE", {L(c)}) == 0);
    return 0;
  });
  int port;
  const int l = Listen(&port);
  Outcome idle = Select(L(l), 0.2);
  EXPECT_EQ(idle.scalar, 0);
  peer.Tell(port);
  Outcome waiting = Select(L(l), 10);
  EXPECT_EQ(waiting.indices, std::vector<double>{static_cast<double>(l)});
  const int a = Accept(l);
  ASSERT_GE(a, 0);
  peer.Tell();
  Outcome closed = Select(List({l, a}), 10);
  EXPECT_EQ(closed.indices, std::vector<double>{static_cast<double>(a)});
  EXPECT_EQ(peer.Wait(), 0);
}

// Data that arrives while the routine waits ends the wait at once.
TEST_F(SockSelect, DataArrivingDuringTheWaitEndsIt) {
  Peer peer([] {
    const int port = Peer::ChildHear();
    PEER_CHECK(port > 0);
    const int c = ChildLong("SOCK_CONNECT", {UL(Loopback()), L(port)});
    PEER_CHECK(c == 0);
    Peer::ChildTell();
    usleep(300000);
    PEER_CHECK(ChildLong("SOCK_SEND", {L(c), khost::StringOf("late")}) == 4);
    PEER_CHECK(Peer::ChildHear() > 0);
    return 0;
  });
  int port;
  const int l = Listen(&port);
  peer.Tell(port);
  const int a = Accept(l);
  ASSERT_GT(peer.Hear(), 0);
  Outcome late = Select(L(a), 5);
  EXPECT_EQ(late.indices, std::vector<double>{static_cast<double>(a)});
  EXPECT_GT(late.seconds, 0.2);
  EXPECT_LT(late.seconds, 1.5);
  peer.Tell();
  EXPECT_EQ(peer.Wait(), 0);
}

// Invalid indices and lists without a socket in use give -1 without waiting.
TEST_F(SockSelect, InvalidIndicesAndEmptyWatchSetsFailAtOnce) {
  Pair p = ConnectedPair();
  struct Case {
    const char *name;
    std::vector<IDL_LONG> list;
  };
  const Case cases[] = {
      {"index 300", {300}},
      {"index 256 after a valid one", {p.server, 256}},
      {"index -1", {-1}},
      {"only free entries", {100, 101}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Select(List(c.list), 5);
    EXPECT_FALSE(o.vector);
    EXPECT_EQ(o.scalar, -1);
    EXPECT_LT(o.seconds, 0.5);
  }
}

// A timeout runs out as a whole (here 2.5 s: a slice of 2 and one of 0.5); a negative one waits
// for nothing.
TEST_F(SockSelect, TimeoutRunsOut) {
  Pair p = ConnectedPair();
  Outcome o = Select(L(p.server), 2.5);
  EXPECT_EQ(o.scalar, 0);
  EXPECT_GE(o.seconds, 2.45);
  EXPECT_LT(o.seconds, 3.5);
  Outcome negative = Select(L(p.server), -1);
  EXPECT_EQ(negative.scalar, 0);
  EXPECT_LT(negative.seconds, 0.5);
}

// A raised interrupt ends a long wait after its first slice of 2 seconds.
TEST_F(SockSelect, InterruptEndsTheWaitWithinOneSlice) {
  Pair p = ConnectedPair();
  khost::SetInterrupt(true);
  Outcome o = Select(L(p.server), 60);
  EXPECT_EQ(o.scalar, -1);
  EXPECT_GE(o.seconds, 1.9);
  EXPECT_LT(o.seconds, 3.0);
}

// Sockets whose descriptors lie beyond 1024 are watched like any other.
TEST_F(SockSelect, WorksWithDescriptorsBeyond1024) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1200) {
    if (limit.rlim_max < 1200) GTEST_SKIP() << "the process may not open 1200 descriptors";
    limit.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  // Fill the low descriptors so that the next sockets get high numbers.
  std::vector<int> fillers;
  for (int fd = 0; fd >= 0 && fd < 1100;) {
    fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) fillers.push_back(fd);
  }
  Pair p = ConnectedPair();
  for (int fd : fillers) close(fd);
  ASSERT_GT(SocketWith(p.port, -1), 1024);  // the listener
  ASSERT_EQ(Send(p.client, khost::StringOf("x")), 1);
  Outcome o = Select(List({p.listener, p.client, p.server}), 5);
  EXPECT_EQ(o.indices, std::vector<double>{static_cast<double>(p.server)});
}

}  // namespace
