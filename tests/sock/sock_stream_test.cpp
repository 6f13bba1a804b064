// The socket table and the stream routines through the real module: a second process on loopback,
// the full table, soft failures, SOCK_QUERY's keywords and the socket options as the kernel holds
// them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "sock_fixture.h"

namespace {

using ktest::Kw;
using namespace socktest;

class SockStream : public SockTest {};

std::vector<unsigned char> Iota(int n) {
  std::vector<unsigned char> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
  return v;
}

// This process listens and accepts; the peer process connects and sends ten bytes. The bytes come
// out in two reads, the first cut short by MAXIMUM_BYTES.
TEST_F(SockStream, TwoProcessesListenConnectAcceptSendReceive) {
  Peer peer([] {
    const int port = Peer::ChildHear();
    PEER_CHECK(port > 0);
    int c = ChildLong("SOCK_CONNECT", {UL(Loopback()), L(port)});
    PEER_CHECK(c == 0);
    PEER_CHECK(ChildLong("SOCK_SEND", {L(c), khost::Vector<UCHAR>(IDL_TYP_BYTE, Iota(10))}) == 10);
    PEER_CHECK(Peer::ChildHear() > 0);  // the other side has read everything
    PEER_CHECK(ChildLong("SOCK_CLOSE", {L(c)}) == 0);
    return 0;
  });
  int port;
  const int l = Listen(&port);
  ASSERT_EQ(l, 0);
  peer.Tell(port);
  const int a = Accept(l);
  ASSERT_EQ(a, 1);

  // Wait until all ten have arrived, then read them in two parts.
  IDL_VPTR count = Named("count");
  for (int tries = 0; tries < 500; ++tries) {
    ASSERT_EQ(CallLong("SOCK_QUERY", {L(a)}, {Kw("AVAILABLE_BYTES", count)}), 0);
    if (count->value.ul == 10) break;
    usleep(2000);
  }
  ASSERT_EQ(count->type, IDL_TYP_ULONG);
  ASSERT_EQ(count->value.ul, 10u);
  IDL_VPTR v = Named("v");
  EXPECT_EQ(CallLong("SOCK_RECV", {L(a), v}, {Kw("MAXIMUM_BYTES", L(4))}), 4);
  EXPECT_EQ(khost::ValuesAsDouble(v), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(v->type, IDL_TYP_BYTE);
  EXPECT_EQ(CallLong("SOCK_RECV", {L(a), v}), 6);
  EXPECT_EQ(khost::ValuesAsDouble(v), (std::vector<double>{4, 5, 6, 7, 8, 9}));

  // The peer's address as this side sees it.
  IDL_VPTR remote = Named("remote");
  EXPECT_EQ(CallLong("SOCK_QUERY", {L(a)}, {Kw("REMOTE_HOST", remote)}), 0);
  EXPECT_EQ(remote->type, IDL_TYP_ULONG);
  EXPECT_EQ(remote->value.ul, 16777343u);  // 127.0.0.1, octets in network order

  peer.Tell();
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(Close(a), 0);
  EXPECT_EQ(Close(l), 0);
}

// What SOCK_SEND puts on the connection, read by a plain socket.
TEST_F(SockStream, SendPutsTheVariablesBytes) {
  int port;
  const int l = Listen(&port);
  const int raw = RawConnect(port);
  ASSERT_GE(raw, 0);
  const int a = Accept(l);
  ASSERT_GE(a, 0);

  const IDL_LONG ints[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const double half = 0.5;
  struct Case {
    const char *name;
    IDL_VPTR data;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"string abc", khost::StringOf("abc"), {'a', 'b', 'c'}},
      {"empty string", khost::StringOf(""), {}},
      {"int32 array of 10", khost::ArrayOf(IDL_TYP_LONG, {10}, ints),
       std::vector<unsigned char>(reinterpret_cast<const unsigned char *>(ints),
                                  reinterpret_cast<const unsigned char *>(ints) + 40)},
      {"double scalar", khost::Scalar(IDL_TYP_DOUBLE, half),
       std::vector<unsigned char>(reinterpret_cast<const unsigned char *>(&half),
                                  reinterpret_cast<const unsigned char *>(&half) + 8)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(a, c.data), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(RawDrain(raw, 50), c.bytes);
  }
  close(raw);
}

// Every soft failure: the result, and no entry or socket taken by it.
TEST_F(SockStream, SoftFailuresTakeNothing) {
  int busyPort;
  const int l = Listen(&busyPort);
  ASSERT_EQ(l, 0);
  const int c = Connect(busyPort);
  const int a = Accept(l);
  ASSERT_EQ(c, 1);
  ASSERT_EQ(a, 2);
  const size_t sockets = OpenSockets().size();

  struct Case {
    const char *name;
    std::function<int()> call;
    int result;
  };
  const int refusedPort = FreePort();
  const Case cases[] = {
      {"listen on a port in use", [&] { return CreatePort(busyPort); }, -1},
      {"connect where nobody listens", [&] { return Connect(refusedPort); }, -1},
      {"accept on a connected entry", [&] { return Accept(a); }, -1},
      {"accept on a free entry", [&] { return Accept(9); }, -1},
      {"accept on -1", [&] { return Accept(-1); }, -1},
      {"accept on 256", [&] { return Accept(256); }, -1},
      {"close a free entry", [&] { return Close(9); }, -1},
      {"close -1", [&] { return Close(-1); }, -1},
      {"close 256", [&] { return Close(256); }, -1},
      {"send on a listener", [&] { return Send(l, khost::StringOf("x")); }, -1},
      {"send on a free entry", [&] { return Send(9, khost::StringOf("x")); }, -1},
      {"send on 256", [&] { return Send(256, khost::StringOf("x")); }, -1},
      {"receive on a listener",
       [&] {
         return CallLong("SOCK_RECV", {L(l), Named("v")});
       },
       -1},
      {"receive on a free entry",
       [&] {
         return CallLong("SOCK_RECV", {L(9), Named("v")});
       },
       -1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.call(), k.result);
    EXPECT_EQ(OpenSockets().size(), sockets);
  }
  // Nothing was taken: the next entry is still 3.
  EXPECT_EQ(CreatePort(0), 3);
  EXPECT_EQ(Output(), "");
}

// A receive with nothing to take gives 0 and leaves the variable as it was: nothing waiting yet,
// a negative MAXIMUM_BYTES, and a peer that has closed (after its last bytes were taken).
TEST_F(SockStream, ReceiveWithNothingToTakeKeepsTheVariable) {
  Pair p = ConnectedPair();
  IDL_VPTR v = NamedWith("v", khost::Vector<UCHAR>(IDL_TYP_BYTE, {9, 8, 7}));
  auto receive = [&](const std::vector<khost::Keyword> &kw = {}) {
    return CallLong("SOCK_RECV", {L(p.server), v}, kw);
  };
  const std::vector<unsigned char> kept = {9, 8, 7};
  EXPECT_EQ(receive(), 0);
  EXPECT_EQ(BytesOf(v), kept);

  ASSERT_EQ(Send(p.client, khost::StringOf("abc")), 3);
  // Loopback delivers before the send returns.
  EXPECT_EQ(receive({{"MAXIMUM_BYTES", L(-1)}}), 0);
  EXPECT_EQ(BytesOf(v), kept);
  EXPECT_EQ(receive(), 3);
  EXPECT_EQ(BytesOf(v), (std::vector<unsigned char>{'a', 'b', 'c'}));

  IDL_VarCopy(khost::StringOf("unchanged"), v);
  ASSERT_EQ(Close(p.client), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(khost::StringsOf(v), std::vector<std::string>{"unchanged"});
  }
  EXPECT_EQ(Close(p.server), 0);
  EXPECT_EQ(Close(p.listener), 0);
}

TEST_F(SockStream, CloseTwice) {
  const int l = CreatePort(0);
  ASSERT_EQ(l, 0);
  EXPECT_EQ(Close(l), 0);
  EXPECT_EQ(Close(l), -1);
  EXPECT_EQ(CreatePort(0), 0);  // the entry is free again
}

// 256 entries fill the table; then nothing more is made, a waiting client stays queued, and a
// closed entry is the next one handed out.
TEST_F(SockStream, FullTableAndReuseOfTheLowestFreeEntry) {
  int port;
  ASSERT_EQ(Listen(&port), 0);
  for (int i = 1; i < 256; ++i) ASSERT_EQ(CreatePort(0), i);
  const int waiting = RawConnect(port);
  ASSERT_GE(waiting, 0);
  const size_t sockets = OpenSockets().size();

  EXPECT_EQ(CreatePort(0), -2);
  EXPECT_EQ(Connect(port), -2);
  EXPECT_EQ(Accept(0), -2);
  EXPECT_EQ(OpenSockets().size(), sockets);  // no socket was made or accepted

  EXPECT_EQ(Close(7), 0);
  EXPECT_EQ(CreatePort(0), 7);
  EXPECT_EQ(Close(7), 0);
  EXPECT_EQ(Close(200), 0);
  // The client that waited through the -2 is still queued and is accepted now, into entry 7.
  EXPECT_EQ(Accept(0), 7);
  ASSERT_TRUE(RawWrite(waiting, "x", 1));
  khost::CallResult ready = Call("SOCK_SELECT", {L(7), L(5)});
  ASSERT_TRUE(ready.ok);
  EXPECT_EQ(khost::ValuesAsDouble(ready.value), std::vector<double>{7});
  IDL_VPTR v = Named("v");
  EXPECT_EQ(CallLong("SOCK_RECV", {L(7), v}), 1);
  EXPECT_EQ(khost::ValuesAsDouble(v), std::vector<double>{'x'});
  close(waiting);
}

// SOCK_QUERY: each keyword on a listener, a connection, a free entry and invalid indices. A
// failed query leaves its variable as it was.
TEST_F(SockStream, QueryKeywords) {
  Pair p = ConnectedPair();
  ASSERT_EQ(Send(p.client, khost::StringOf("hello")), 5);
  const IDL_ULONG kUntouched = 0xDEADBEEF;

  struct Case {
    const char *name;
    int index;
    bool remote, available, listener;
    int result;
    // Expected values; kUntouched where the query fails or is not asked.
    IDL_ULONG remoteValue, availableValue;
    IDL_LONG listenerValue;
  };
  const Case cases[] = {
      {"listener, remote host", p.listener, true, false, false, -1, kUntouched, kUntouched, -1},
      {"listener, is listener", p.listener, false, false, true, 0, kUntouched, kUntouched, 1},
      {"listener, available", p.listener, false, true, false, -1, kUntouched, kUntouched, -1},
      {"connection, all three", p.server, true, true, true, 0, 16777343u, 5u, 0},
      {"free entry, all three", 17, true, true, true, -1, kUntouched, kUntouched, 0},
      {"free entry, is listener", 17, false, false, true, 0, kUntouched, kUntouched, 0},
      {"nothing asked", p.server, false, false, false, 0, kUntouched, kUntouched, -1},
      {"index -1", -1, true, true, true, -1, kUntouched, kUntouched, -1},
      {"index 256", 256, true, true, true, -1, kUntouched, kUntouched, -1},
  };
  // Let the five bytes arrive before asking for them.
  khost::CallResult ready = Call("SOCK_SELECT", {L(p.server), L(5)});
  ASSERT_TRUE(ready.ok);
  ASSERT_TRUE(ready.value->flags & IDL_V_ARR);
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(round++);
    IDL_VPTR remote = NamedWith("remote" + suffix, khost::Scalar(IDL_TYP_ULONG, kUntouched));
    IDL_VPTR available = NamedWith("available" + suffix, khost::Scalar(IDL_TYP_ULONG, kUntouched));
    IDL_VPTR listener = NamedWith("listener" + suffix, khost::Scalar(IDL_TYP_ULONG, kUntouched));
    std::vector<khost::Keyword> kw;
    if (c.available) kw.push_back(Kw("AVAILABLE_BYTES", available));
    if (c.listener) kw.push_back(Kw("IS_LISTENER", listener));
    if (c.remote) kw.push_back(Kw("REMOTE_HOST", remote));
    EXPECT_EQ(CallLong("SOCK_QUERY", {L(c.index)}, kw), c.result);
    EXPECT_EQ(remote->type, IDL_TYP_ULONG);
    EXPECT_EQ(remote->value.ul, c.remoteValue);
    EXPECT_EQ(available->type, IDL_TYP_ULONG);
    EXPECT_EQ(available->value.ul, c.availableValue);
    if (c.listenerValue < 0) {
      EXPECT_EQ(listener->type, IDL_TYP_ULONG);
      EXPECT_EQ(listener->value.ul, kUntouched);
    } else {
      EXPECT_EQ(listener->type, IDL_TYP_LONG);
      EXPECT_EQ(listener->value.l, c.listenerValue);
    }
  }
}

// BUFFER and NODELAY reach the sockets that SOCK_CONNECT and SOCK_ACCEPT make. The kernel reports
// twice the size asked for (it counts its own bookkeeping); a BUFFER below 10000 leaves the sizes
// as a connection made without options has them.
TEST_F(SockStream, BufferAndNoDelayOptions) {
  int port;
  const int l = Listen(&port);
  struct Options {
    int receive = 0, send = 0, noDelay = 0;
  };
  // The options of a new connection's two ends: the connecting one, then the accepted one.
  auto connection = [&](const std::vector<khost::Keyword> &connectKw,
                        const std::vector<khost::Keyword> &acceptKw) {
    const int client = Connect(port, connectKw);
    const int server = Accept(l, acceptKw);
    EXPECT_GE(client, 0);
    EXPECT_GE(server, 0);
    const int clientFd = SocketWith(-1, port);
    const int serverFd = SocketWith(port, LocalPort(clientFd));
    std::pair<Options, Options> ends;
    for (auto [fd, o] :
         {std::make_pair(clientFd, &ends.first), std::make_pair(serverFd, &ends.second)}) {
      socklen_t n = sizeof(int);
      getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o->receive, &n);
      getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o->send, &n);
      getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &o->noDelay, &n);
    }
    EXPECT_EQ(Close(client), 0);
    EXPECT_EQ(Close(server), 0);
    return ends;
  };
  const std::pair<Options, Options> plain = connection({}, {});

  struct Case {
    int buffer;
    int noDelay;
  };
  const Case cases[] = {{0, 0}, {5000, 1}, {9999, 0}, {10000, 1}, {65536, 1}, {65536, 0}};
  for (const Case &c : cases) {
    for (bool accepting : {false, true}) {
      SCOPED_TRACE((accepting ? "accept" : "connect") + std::string(" BUFFER=") +
                   std::to_string(c.buffer) + " NODELAY=" + std::to_string(c.noDelay));
      std::vector<khost::Keyword> kw = {Kw("BUFFER", L(c.buffer)), Kw("NODELAY", L(c.noDelay))};
      const auto ends = accepting ? connection({}, kw) : connection(kw, {});
      const Options &o = accepting ? ends.second : ends.first;
      const Options &usual = accepting ? plain.second : plain.first;
      const bool sized = c.buffer >= 10000;
      EXPECT_EQ(o.receive, sized ? 2 * c.buffer : usual.receive);
      EXPECT_EQ(o.send, sized ? 2 * c.buffer : usual.send);
      EXPECT_EQ(o.noDelay != 0, c.noDelay != 0);
    }
  }
}

// Arguments the routines refuse with the host's checks. Those read after keyword processing are
// refused with it released (the fixture's strict keyword check fails the test otherwise).
TEST_F(SockStream, Aborts) {
  Pair p = ConnectedPair();
  IDL_MEMINT one = 1;
  IDL_STRUCT_TAG_DEF tags[] = {
      {const_cast<char *>("A"), nullptr, reinterpret_cast<void *>(IDL_TYP_LONG), 0},
      {nullptr, nullptr, nullptr, 0}};
  // A call consumes the temporaries it is given: each case gets its own structure.
  auto record = [&] {
    IDL_VPTR v;
    IDL_MakeTempStruct(IDL_MakeStruct(nullptr, tags), 1, &one, &v, 1);
    return v;
  };
  IDL_HVID id = 1;
  IDL_VPTR undefined = Named("U");
  IDL_VPTR out = Named("OUT");
  struct Case {
    const char *name;
    std::string routine;
    std::vector<IDL_VPTR> args;
    std::vector<khost::Keyword> keywords;
    const char *error;  // the start of the message
  };
  const Case cases[] = {
      {"send a structure",
       "SOCK_SEND",
       {L(p.client), record()},
       {},
       "SOCK_SEND: Struct expression"},
      {"send a pointer",
       "SOCK_SEND",
       {L(p.client), khost::Scalar(IDL_TYP_PTR, id)},
       {},
       "SOCK_SEND: Pointer"},
      {"receive into an expression",
       "SOCK_RECV",
       {L(p.server), L(0)},
       {Kw("MAXIMUM_BYTES", L(4))},
       "SOCK_RECV: Expression must be named variable"},
      {"receive on an array index",
       "SOCK_RECV",
       {khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2}), out},
       {Kw("MAXIMUM_BYTES", khost::StringOf("4"))},
       "SOCK_RECV: Expression must be a scalar"},
      {"connect to an undefined port",
       "SOCK_CONNECT",
       {UL(Loopback()), undefined},
       {Kw("BUFFER", khost::StringOf("20000"))},
       "SOCK_CONNECT: Variable is undefined"},
      {"connect to a pointer",
       "SOCK_CONNECT",
       {khost::Scalar(IDL_TYP_PTR, id), L(1)},
       {ktest::Flag("NODELAY")},
       "SOCK_CONNECT: Pointer"},
      {"accept on a structure",
       "SOCK_ACCEPT",
       {record()},
       {Kw("BUFFER", khost::StringOf("20000"))},
       "SOCK_ACCEPT: Struct expression"},
      {"query an array index",
       "SOCK_QUERY",
       {khost::Vector<IDL_LONG>(IDL_TYP_LONG, {0})},
       {Kw("IS_LISTENER", out)},
       "SOCK_QUERY: Expression must be a scalar"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    khost::CallResult r = Call(c.routine, c.args, c.keywords);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
  }
}

}  // namespace
