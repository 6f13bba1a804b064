// The socket family's data path against a scripted stand-in for the system calls: writes cut short
// at every point, calls interrupted with EINTR, received bytes handed out in small pieces, peers
// that close or fail half-way. A real connection on loopback takes these branches only by chance.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sock/sock.h"

namespace kalders::sock {
namespace {

// One answer of the stand-in: > 0 takes or gives at most that many bytes, 0 ends the stream
// (receive) and a negative value fails the call with that errno.
using Plan = std::deque<int>;

struct Script {
  std::string incoming;  // what the peer sends, handed out by receives in order
  size_t readAt = 0;
  Plan receives;     // empty: each receive gives all it can
  std::string sent;  // what left through sends
  Plan sends;        // empty: each send takes everything
  Plan accepts;      // >= 0: a new descriptor, < 0: fails with that errno
  int receiveCalls = 0;
  int sendCalls = 0;    // sends and gather writes
  int optionCalls = 0;  // socket options, waiting-byte counts and waits (none is scripted)
} gScript;

// The next answer, or `otherwise` when the plan is used up.
int Next(Plan &plan, int otherwise) {
  if (plan.empty()) return otherwise;
  int step = plan.front();
  plan.pop_front();
  return step;
}

ssize_t Fail(int error) {
  errno = error;
  return -1;
}

ssize_t FakeRecv(int, void *data, size_t bytes, int) {
  ++gScript.receiveCalls;
  const size_t left = gScript.incoming.size() - gScript.readAt;
  const int step = Next(gScript.receives, static_cast<int>(left));
  if (step < 0) return Fail(-step);
  size_t n = std::min({bytes, left, static_cast<size_t>(step)});
  memcpy(data, gScript.incoming.data() + gScript.readAt, n);
  gScript.readAt += n;
  return static_cast<ssize_t>(n);
}

// Appends at most `budget` bytes of a gather write to `out`; the count taken.
ssize_t TakeGather(const msghdr *message, size_t budget, std::string *out) {
  size_t taken = 0;
  for (size_t i = 0; i < message->msg_iovlen && budget > 0; ++i) {
    const size_t n = std::min(budget, message->msg_iov[i].iov_len);
    out->append(static_cast<const char *>(message->msg_iov[i].iov_base), n);
    budget -= n;
    taken += n;
  }
  return static_cast<ssize_t>(taken);
}

// A plain send as the gather write of one part.
template <ssize_t (*Sendmsg)(int, const msghdr *, int)>
ssize_t SendAsGather(int socket, const void *data, size_t bytes, int flags) {
  iovec part = {const_cast<void *>(data), bytes};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  return Sendmsg(socket, &message, flags);
}

ssize_t FakeSendmsg(int, const msghdr *message, int) {
  ++gScript.sendCalls;
  const int step = Next(gScript.sends, 1 << 30);
  if (step < 0) return Fail(-step);
  return TakeGather(message, static_cast<size_t>(step), &gScript.sent);
}

int FakeAccept4(int, sockaddr *, socklen_t *, int) {
  const int step = Next(gScript.accepts, -EAGAIN);
  if (step < 0) return static_cast<int>(Fail(-step));
  return step;
}

// Calls the data path should not need: counted, and failed.
int CountedSetsockopt(int, int, int, const void *, socklen_t) {
  ++gScript.optionCalls;
  return static_cast<int>(Fail(EINVAL));
}
int CountedGetsockopt(int, int, int, void *, socklen_t *) {
  ++gScript.optionCalls;
  return static_cast<int>(Fail(EINVAL));
}
int CountedIoctl(int, unsigned long, ...) {
  ++gScript.optionCalls;
  return static_cast<int>(Fail(EINVAL));
}
int CountedPoll(pollfd *, nfds_t, int) {
  ++gScript.optionCalls;
  return static_cast<int>(Fail(EINVAL));
}
int CountedPpoll(pollfd *, nfds_t, const timespec *, const sigset_t *) {
  ++gScript.optionCalls;
  return static_cast<int>(Fail(EINVAL));
}

// The system's calls with the data path scripted.
const platform::PlatformOps &ScriptedCalls() {
  static const platform::PlatformOps calls = [] {
    platform::PlatformOps ops = platform::RealPlatform();
    ops.send = SendAsGather<FakeSendmsg>;
    ops.sendmsg = FakeSendmsg;
    ops.recv = FakeRecv;
    ops.accept4 = FakeAccept4;
    ops.setsockopt = CountedSetsockopt;
    ops.getsockopt = CountedGetsockopt;
    ops.ioctl = CountedIoctl;
    ops.poll = CountedPoll;
    ops.ppoll = CountedPpoll;
    return ops;
  }();
  return calls;
}

class SockIo : public ::testing::Test {
 protected:
  void SetUp() override {
    gScript = Script{};
    fake_.emplace(ScriptedCalls());
  }
  void TearDown() override { fake_.reset(); }

 private:
  std::optional<platform::ScopedPlatform> fake_;
};

std::string Bytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xff);
  return s;
}

// A variable on the wire: the 52-byte header and its payload leave in one gather write.
TEST_F(SockIo, SendAllDeliversEveryByteThroughShortWritesAndInterrupts) {
  struct Case {
    const char *name;
    size_t head, body;
    Plan sends;
  };
  const Case cases[] = {
      {"one write", 52, 8, {}},
      {"a byte at a time", 52, 8, Plan(60, 1)},
      {"cut inside the head", 52, 100, {51, 1000}},
      {"cut at the head's end", 52, 100, {52, 1000}},
      {"cut just past the head", 52, 100, {53, 1000}},
      {"interrupted before and between", 52, 100, {-EINTR, 10, -EINTR, -EINTR, 100, 1000}},
      {"no head", 0, 70, {3, -EINTR, 5, 1000}},
      {"no body", 52, 0, {30, 30}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gScript = Script{};
    gScript.sends = c.sends;
    const std::string head = Bytes(c.head, 1), body = Bytes(c.body, 2);
    EXPECT_EQ(platform::SendAll(3, head.data(), head.size(), body.data(), body.size()),
              static_cast<int64_t>(c.head + c.body));
    EXPECT_EQ(gScript.sent, head + body);
  }
}

TEST_F(SockIo, SendAllFailsWhenAWriteFails) {
  gScript.sends = {10, -EINTR, 20, -EPIPE};
  const std::string head = Bytes(52, 1), body = Bytes(100, 2);
  EXPECT_EQ(platform::SendAll(3, head.data(), head.size(), body.data(), body.size()), -1);
  EXPECT_EQ(gScript.sent, (head + body).substr(0, 30));
}

TEST_F(SockIo, SendOnceSendsEverythingAndReceiveOnceRetriesWhenInterrupted) {
  gScript.sends = {-EINTR, -EINTR, 7};
  EXPECT_EQ(platform::SendOnce(3, "0123456789", 10), 10);
  EXPECT_EQ(gScript.sent, "0123456789");
  gScript.sends = {-ECONNRESET};
  EXPECT_EQ(platform::SendOnce(3, "0123456789", 10), -1);
  // A failure after some bytes went reports those bytes.
  gScript.sends = {4, -EPIPE};
  EXPECT_EQ(platform::SendOnce(3, "0123456789", 10), 4);
  gScript.incoming = "abcdef";
  gScript.receives = {-EINTR, 4};
  char buffer[8];
  EXPECT_EQ(platform::ReceiveOnce(3, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
}

// A slice that runs out (EAGAIN from a socket with send and receive timeouts) or a signal asks the
// stop test; the wait goes on until the test says stop, and the operation then fails with -1.
TEST_F(SockIo, WaitsAskTheStopTestAfterEachSliceThatEndsUnfinished) {
  struct Counter {
    int asked = 0;
    int stopAt = 0;  // the ask that says stop (0: never)
  };
  auto ask = [](void *context) {
    auto *c = static_cast<Counter *>(context);
    return ++c->asked == c->stopAt;
  };
  const std::string head = Bytes(52, 1), body = Bytes(100, 2);
  char into[200];
  struct Case {
    const char *name;
    Plan receives, sends;
    int stopAt;
    int64_t result;
    int asked;
    std::function<int64_t(const InterruptCheck *)> run;
  };
  const Case cases[] = {
      {"receive all: a stalled peer is given up",
       {20, -EAGAIN, -EAGAIN, -EAGAIN},
       {},
       3,
       -1,
       3,
       [&](const InterruptCheck *stop) {
         return platform::ReceiveAll(3, into, 100, nullptr, stop);
       }},
      {"receive all: slices that bring bytes late still finish",
       {-EAGAIN, 30, -EINTR, -EAGAIN, 70},
       {},
       0,
       100,
       4,
       [&](const InterruptCheck *stop) {
         return platform::ReceiveAll(3, into, 100, nullptr, stop);
       }},
      {"receive once",
       {-EAGAIN, -EAGAIN},
       {},
       2,
       -1,
       2,
       [&](const InterruptCheck *stop) { return platform::ReceiveOnce(3, into, 10, stop); }},
      {"send all: a peer that reads nothing",
       {},
       {60, -EAGAIN, 0, -EAGAIN},
       3,
       -1,
       3,
       [&](const InterruptCheck *stop) {
         return platform::SendAll(3, head.data(), head.size(), body.data(), body.size(), stop);
       }},
      {"send once: part went, then nothing",
       {},
       {5, -EAGAIN},
       2,
       -1,
       2,
       [&](const InterruptCheck *stop) { return platform::SendOnce(3, "0123456789", 10, stop); }},
      {"send once: slices that take bytes late still finish",
       {},
       {-EAGAIN, 5, -EAGAIN},
       0,
       10,
       3,
       [&](const InterruptCheck *stop) { return platform::SendOnce(3, "0123456789", 10, stop); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gScript = Script{};
    gScript.incoming = Bytes(100, 3);
    gScript.receives = c.receives;
    gScript.sends = c.sends;
    Counter counter;
    counter.stopAt = c.stopAt;
    const InterruptCheck stop = {ask, &counter};
    EXPECT_EQ(c.run(&stop), c.result);
    EXPECT_EQ(counter.asked, c.asked);
  }
}

// A payload read into memory that grows as it arrives: the bytes come through every doubling in
// order; a peer that stops early leaves a block no larger than twice what came.
TEST_F(SockIo, GrowingReadsKeepTheBytesAndGrowOnlyWithThem) {
  const size_t payload = 2 * kFirstBlockBytes + kFirstBlockBytes / 2 + 3;
  struct Case {
    const char *name;
    size_t available;
    Plan receives;
    int64_t result;
    size_t capacity;
  };
  const Case cases[] = {
      {"all at once", payload, {}, static_cast<int64_t>(payload), payload},
      {"odd pieces across the doublings",
       payload,
       {100, 1 << 20, -EINTR, 12345, 1 << 20, 999, 1 << 21},
       static_cast<int64_t>(payload),
       payload},
      {"the peer closes after a little more than the first block",
       kFirstBlockBytes + 10,
       {},
       -1,
       2 * kFirstBlockBytes},
      {"the peer closes after a few bytes", 60, {}, -1, kFirstBlockBytes},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gScript = Script{};
    gScript.incoming = Bytes(c.available, 7);
    gScript.receives = c.receives;
    SocketEntry entry{};
    entry.state = kSocketConnected;
    entry.socket = 3;
    ReceiveBlock block = {nullptr, 0};
    EXPECT_EQ(SocketReadGrowing(entry, payload, &block), c.result);
    EXPECT_EQ(block.capacity, c.capacity);
    ASSERT_NE(block.data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block.data), c.available), gScript.incoming);
    ReleaseBlockData(block.data);
  }
}

TEST_F(SockIo, ReceiveAllCollectsPiecesAndStopsAtAClose) {
  struct Case {
    const char *name;
    size_t available;  // bytes the peer sends before its plan runs out
    Plan receives;
    int64_t result;
    size_t arrived;
  };
  const Case cases[] = {
      {"one piece", 100, {}, 100, 100},
      {"pieces and interrupts", 100, {-EINTR, 1, 7, -EINTR, 50, -EINTR}, 100, 100},
      {"peer closes half-way", 40, {10, -EINTR, 30, 0}, -1, 40},
      {"connection reset", 100, {25, -ECONNRESET}, -1, 25},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gScript = Script{};
    gScript.incoming = Bytes(c.available, 3);
    gScript.receives = c.receives;
    std::string into(100, '\0');
    size_t arrived = 0;
    EXPECT_EQ(platform::ReceiveAll(3, into.data(), into.size(), &arrived), c.result);
    EXPECT_EQ(arrived, c.arrived);
    EXPECT_EQ(into.substr(0, c.arrived), gScript.incoming.substr(0, c.arrived));
  }
}

TEST_F(SockIo, AcceptWaitsPastInterruptsAndClientsThatGaveUp) {
  gScript.accepts = {-EINTR, -ECONNABORTED, -EINTR, 9};
  EXPECT_EQ(platform::Accept(3), 9);
  gScript.accepts = {-EMFILE};
  EXPECT_EQ(platform::Accept(3), platform::kNoHandle);
}

// Reads of a connection as SOCK_RECVVAR makes them (a header, its payload, a large block, a few
// bytes more), whatever pieces the stream arrives in: each read gets exactly its bytes in order,
// early bytes first.
TEST_F(SockIo, ReadsThroughTheReadAheadGetTheStreamInOrder) {
  const std::vector<size_t> reads = {52, 8, 300, 3, 1000};
  size_t total = 0;
  for (size_t r : reads) total += r;
  struct Case {
    const char *name;
    Plan receives;
  };
  const Case cases[] = {
      {"everything at once", {}},
      {"a byte at a time", Plan(total, 1)},
      {"odd pieces and interrupts", {7, -EINTR, 45, 1, 9, 250, -EINTR, 3, 61, 5}},
      {"pieces across the read-ahead's size", {255, 2, 256, 257}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gScript = Script{};
    gScript.incoming = Bytes(total, 4);
    gScript.receives = c.receives;
    SocketEntry entry{};
    entry.state = kSocketConnected;
    entry.socket = 3;
    size_t at = 0;
    for (size_t r : reads) {
      std::string into(r, '\0');
      size_t arrived = 0;
      ASSERT_EQ(SocketReadAll(entry, into.data(), r, &arrived), static_cast<int64_t>(r));
      EXPECT_EQ(arrived, r);
      EXPECT_EQ(into, gScript.incoming.substr(at, r)) << "read of " << r << " at " << at;
      at += r;
    }
    EXPECT_EQ(ReadAheadCount(entry), 0u);
  }
}

// A small variable's round trip is as cheap in system calls as a plain one: the header and
// payload leave in one write and arrive in one receive, with no option set, no count of waiting
// bytes and no wait besides the receive's own.
TEST_F(SockIo, ASmallVariableTakesOneWriteAndOneReceive) {
  const std::string head = Bytes(52, 1), value = Bytes(8, 2);
  ASSERT_EQ(platform::SendAll(3, head.data(), head.size(), value.data(), value.size()), 60);
  EXPECT_EQ(gScript.sendCalls, 1);
  gScript.incoming = gScript.sent;
  SocketEntry entry{};
  entry.state = kSocketConnected;
  entry.socket = 3;
  std::string gotHead(52, '\0'), gotValue(8, '\0');
  ASSERT_EQ(SocketReadAll(entry, gotHead.data(), gotHead.size()), 52);
  ASSERT_EQ(SocketReadAll(entry, gotValue.data(), gotValue.size()), 8);
  EXPECT_EQ(gotHead + gotValue, head + value);
  EXPECT_EQ(gScript.receiveCalls, 1);
  EXPECT_EQ(gScript.optionCalls, 0);
}

// The peer closes before a read is complete: the read fails, and reports what did arrive.
TEST_F(SockIo, AReadCutShortByThePeerReportsWhatArrived) {
  gScript.incoming = Bytes(30, 5);
  gScript.receives = {10, 20, 0};
  SocketEntry entry{};
  entry.state = kSocketConnected;
  entry.socket = 3;
  std::string into(52, '\0');
  size_t arrived = 0;
  EXPECT_EQ(SocketReadAll(entry, into.data(), into.size(), &arrived), -1);
  EXPECT_EQ(arrived, 30u);
  EXPECT_EQ(into.substr(0, 30), gScript.incoming);
}

// A read of whatever has come hands out early bytes first and then makes at most one receive.
TEST_F(SockIo, ReadSomeHandsOutEarlyBytesFirst) {
  gScript.incoming = Bytes(400, 6);
  SocketEntry entry{};
  entry.state = kSocketConnected;
  entry.socket = 3;
  std::string head(10, '\0');
  ASSERT_EQ(SocketReadAll(entry, head.data(), head.size()), 10);  // 256 came: 246 wait early
  EXPECT_EQ(ReadAheadCount(entry), 246u);
  std::string some(100, '\0');
  const int callsBefore = gScript.receiveCalls;
  EXPECT_EQ(SocketReadSome(entry, some.data(), some.size()), 100);
  EXPECT_EQ(gScript.receiveCalls, callsBefore) << "early bytes were enough";
  EXPECT_EQ(some, gScript.incoming.substr(10, 100));
  std::string rest(1000, '\0');
  gScript.receives = {-EINTR, 20};
  EXPECT_EQ(SocketReadSome(entry, rest.data(), rest.size()), 146 + 20);
  EXPECT_EQ(rest.substr(0, 166), gScript.incoming.substr(110, 166));
}

// One body against both layers: the system's calls on a local socket pair, and a scripted wire
// that hands bytes on in pieces of at most 7 with an EINTR every third call. Whatever the layer,
// the bytes arrive whole and in order, the count waiting is right, and a closed peer ends a read.
struct Wire {
  std::string bytes;  // sent and not yet received
  bool closed = false;
  int calls = 0;
} gWire;

bool WireInterrupts() { return ++gWire.calls % 3 == 0; }

ssize_t WireSendmsg(int, const msghdr *message, int) {
  if (WireInterrupts()) return Fail(EINTR);
  return TakeGather(message, 7, &gWire.bytes);
}

ssize_t WireRecv(int, void *data, size_t bytes, int) {
  if (WireInterrupts()) return Fail(EINTR);
  if (gWire.bytes.empty()) return gWire.closed ? 0 : Fail(EAGAIN);
  const size_t n = std::min({bytes, gWire.bytes.size(), size_t{7}});
  memcpy(data, gWire.bytes.data(), n);
  gWire.bytes.erase(0, n);
  return static_cast<ssize_t>(n);
}

int WireWaiting(int, unsigned long request, ...) {
  if (request != FIONREAD) return static_cast<int>(Fail(EINVAL));
  va_list args;
  va_start(args, request);
  int *count = va_arg(args, int *);
  va_end(args);
  *count = static_cast<int>(gWire.bytes.size());
  return 0;
}

int WireClose(int) {
  gWire.closed = true;
  return 0;
}
int WireShutdown(int, int) { return 0; }

const platform::PlatformOps &WireCalls() {
  static const platform::PlatformOps calls = [] {
    platform::PlatformOps ops = platform::RealPlatform();
    ops.send = SendAsGather<WireSendmsg>;
    ops.sendmsg = WireSendmsg;
    ops.recv = WireRecv;
    ops.ioctl = WireWaiting;
    ops.shutdown = WireShutdown;
    ops.close = WireClose;
    return ops;
  }();
  return calls;
}

class SockLayers : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      gWire = Wire{};
      wire_.emplace(WireCalls());
      ends_[0] = 3;
      ends_[1] = 4;
    } else {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0);
      open_ = true;
    }
  }
  void TearDown() override {
    if (open_) {
      if (ends_[0] >= 0) close(ends_[0]);
      close(ends_[1]);
    }
    wire_.reset();
  }
  // Closes the sending end through the layer.
  void CloseSender() {
    platform::Close(ends_[0]);
    if (open_) ends_[0] = -1;
  }

  int ends_[2] = {-1, -1};  // sending end, receiving end

 private:
  bool open_ = false;
  std::optional<platform::ScopedPlatform> wire_;
};

TEST_P(SockLayers, BytesArriveWholeAndInOrderAndACloseEndsTheRead) {
  const std::string head = Bytes(52, 1), body = Bytes(5000, 2);
  EXPECT_EQ(platform::SendAll(ends_[0], head.data(), head.size(), body.data(), body.size()), 5052);
  std::string into(5052, '\0');
  EXPECT_EQ(platform::ReceiveAll(ends_[1], into.data(), into.size()), 5052);
  EXPECT_EQ(into, head + body);

  EXPECT_EQ(platform::SendOnce(ends_[0], "0123456789", 10), 10);
  EXPECT_EQ(platform::Available(ends_[1]), 10);
  char first[100];
  const int64_t some = platform::ReceiveOnce(ends_[1], first, sizeof first);
  ASSERT_GE(some, 1);
  ASSERT_LE(some, 10);
  std::string rest(static_cast<size_t>(10 - some), '\0');
  EXPECT_EQ(platform::ReceiveAll(ends_[1], rest.data(), rest.size()), 10 - some);
  EXPECT_EQ(std::string(first, static_cast<size_t>(some)) + rest, "0123456789");

  EXPECT_EQ(platform::SendOnce(ends_[0], "abc", 3), 3);
  CloseSender();
  char tail[10];
  size_t arrived = 0;
  EXPECT_EQ(platform::ReceiveAll(ends_[1], tail, sizeof tail, &arrived), platform::kIoFailed);
  EXPECT_EQ(arrived, 3u);
  EXPECT_EQ(std::string(tail, 3), "abc");
  EXPECT_EQ(platform::ReceiveOnce(ends_[1], tail, sizeof tail), 0);
}

INSTANTIATE_TEST_SUITE_P(RealAndScripted, SockLayers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &layer) {
                           return std::string(layer.param ? "Scripted" : "Real");
                         });

}  // namespace
}  // namespace kalders::sock
