// SOCK_SENDVAR and SOCK_RECVVAR through the real module: every packable type and shape echoed by a
// second process, the exact bytes on the wire, a sender of the other byte order, headers that must
// be refused, and a peer that goes away in the middle of a variable.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "sock_fixture.h"

namespace {

using namespace socktest;

// The thirteen header words, then the payload, as a writer of either byte order puts them.
std::vector<unsigned char> Wire(const std::vector<uint32_t> &words,
                                const std::vector<unsigned char> &payload, bool bigEndian = false) {
  std::vector<unsigned char> out;
  for (uint32_t w : words) {
    uint32_t v = bigEndian ? __builtin_bswap32(w) : w;
    const auto *p = reinterpret_cast<const unsigned char *>(&v);
    out.insert(out.end(), p, p + 4);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

template <typename T>
std::vector<unsigned char> Raw(const std::vector<T> &values) {
  const auto *p = reinterpret_cast<const unsigned char *>(values.data());
  return std::vector<unsigned char>(p, p + values.size() * sizeof(T));
}

// The same bytes with each unit of `unit` bytes reversed: what a big-endian writer stores.
std::vector<unsigned char> Reversed(std::vector<unsigned char> bytes, size_t unit) {
  for (size_t i = 0; i + unit <= bytes.size(); i += unit)
    std::reverse(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + unit));
  return bytes;
}

class SockVar : public SockTest {
 protected:
  // A listener on a free port, a plain socket connected to it, and the module's accepted entry.
  void RawPeer() {
    int port;
    listener_ = Listen(&port);
    raw_ = RawConnect(port);
    ASSERT_GE(raw_, 0);
    entry_ = Accept(listener_);
    ASSERT_GE(entry_, 0);
  }
  void TearDown() override {
    if (raw_ >= 0) close(raw_);
    SockTest::TearDown();
  }
  int raw_ = -1;
  int listener_ = -1;
  int entry_ = -1;
};

// A second process receives each variable and sends it back; what returns has the type, shape and
// bytes of what went out.
TEST_F(SockVar, EveryPackableTypeAndShapeMakesTheRoundTrip) {
  Peer echo([] {
    const int port = Peer::ChildHear();
    PEER_CHECK(port > 0);
    const int c = ChildLong("SOCK_CONNECT", {UL(Loopback()), L(port)}, {{"NODELAY", L(1)}});
    PEER_CHECK(c == 0);
    IDL_VPTR v = khost::NewNamed("v");
    int echoed = 0;
    // Until the other side closes: then the header read fails with -1.
    while (ChildLong("SOCK_RECVVAR", {L(c), v}) == 1) {
      PEER_CHECK(ChildLong("SOCK_SENDVAR", {L(c), v}) == 1);
      ++echoed;
    }
    PEER_CHECK(echoed > 0);
    return 0;
  });
  int port;
  const int l = Listen(&port);
  echo.Tell(port);
  const int a = Accept(l, {{"NODELAY", L(1)}});
  ASSERT_GE(a, 0);

  std::vector<unsigned char> bytes(1 << 16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  const unsigned char *b = bytes.data();
  struct Case {
    const char *name;
    IDL_VPTR value;
  };
  const Case cases[] = {
      {"byte", khost::ScalarOf(IDL_TYP_BYTE, b)},
      {"int16", khost::ScalarOf(IDL_TYP_INT, b)},
      {"int32", khost::ScalarOf(IDL_TYP_LONG, b)},
      {"float", khost::ScalarOf(IDL_TYP_FLOAT, b)},
      {"double", khost::ScalarOf(IDL_TYP_DOUBLE, b)},
      {"complex", khost::ScalarOf(IDL_TYP_COMPLEX, b)},
      {"double complex", khost::ScalarOf(IDL_TYP_DCOMPLEX, b)},
      {"uint16", khost::ScalarOf(IDL_TYP_UINT, b)},
      {"uint32", khost::ScalarOf(IDL_TYP_ULONG, b)},
      {"int64", khost::ScalarOf(IDL_TYP_LONG64, b)},
      {"uint64", khost::ScalarOf(IDL_TYP_ULONG64, b)},
      {"string", khost::StringOf("hello, world")},
      {"empty string", khost::StringOf("")},
      {"byte vector of 1", khost::ArrayOf(IDL_TYP_BYTE, {1}, b)},
      {"int16 vector", khost::ArrayOf(IDL_TYP_INT, {1001}, b)},
      {"float 3x4", khost::ArrayOf(IDL_TYP_FLOAT, {3, 4}, b)},
      {"double 5x1x7", khost::ArrayOf(IDL_TYP_DOUBLE, {5, 1, 7}, b)},
      {"complex 8 dimensions", khost::ArrayOf(IDL_TYP_COMPLEX, {2, 1, 2, 1, 2, 1, 2, 3}, b)},
      {"double complex 6x2", khost::ArrayOf(IDL_TYP_DCOMPLEX, {6, 2}, b)},
      {"uint16 2x2", khost::ArrayOf(IDL_TYP_UINT, {2, 2}, b)},
      {"uint32 vector", khost::ArrayOf(IDL_TYP_ULONG, {999}, b)},
      {"int64 vector", khost::ArrayOf(IDL_TYP_LONG64, {17}, b)},
      {"uint64 4x4", khost::ArrayOf(IDL_TYP_ULONG64, {4, 4}, b)},
      {"int32 of 64 KiB", khost::ArrayOf(IDL_TYP_LONG, {1 << 14}, b)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    IDL_VPTR sent = NamedWith(std::string("sent_") + c.name, c.value);
    IDL_VPTR back = Named(std::string("back_") + c.name);
    ASSERT_EQ(SendVar(a, sent), 1);
    ASSERT_EQ(RecvVar(a, back), 1);
    EXPECT_EQ(back->type, sent->type);
    EXPECT_EQ(back->flags & IDL_V_ARR, sent->flags & IDL_V_ARR);
    EXPECT_EQ(khost::DimsOf(back), khost::DimsOf(sent));
    EXPECT_EQ(BytesOf(back), BytesOf(sent));
    if (sent->type == IDL_TYP_STRING) {
      EXPECT_EQ(khost::StringsOf(back), khost::StringsOf(sent));
    }
  }
  EXPECT_EQ(Close(a), 0);
  EXPECT_EQ(echo.Wait(), 0);
}

// The exact bytes SOCK_SENDVAR writes, and the variable SOCK_RECVVAR makes of the same bytes.
TEST_F(SockVar, WireFormatBothWays) {
  RawPeer();
  const double twoAndHalf = 2.5;
  const std::vector<unsigned char> doubleBytes = Raw<double>({twoAndHalf});
  struct Case {
    const char *name;
    IDL_VPTR value;
    std::vector<uint32_t> head;  // dims after the first slot as the sender's descriptor holds them
    std::vector<unsigned char> payload;
  };
  IDL_VPTR int16s = NamedWith("int16s", khost::Vector<IDL_INT>(IDL_TYP_INT, {1, 2, 3}));
  std::vector<uint32_t> int16Head = {0x49444C56, 2, 1, 6, 3};
  for (int i = 0; i < 8; ++i) int16Head.push_back(static_cast<uint32_t>(int16s->value.arr->dim[i]));
  const Case cases[] = {
      {"int16 [1,2,3]", int16s, int16Head, {1, 0, 2, 0, 3, 0}},
      {"string hello",
       NamedWith("hello", khost::StringOf("hello")),
       {0x49444C56, 7, 0, 6, 6, 0, 0, 0, 0, 0, 0, 0, 0},
       {'h', 'e', 'l', 'l', 'o', 0}},
      {"double 2.5",
       NamedWith("two_and_half", khost::Scalar(IDL_TYP_DOUBLE, twoAndHalf)),
       {0x49444C56, 5, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       doubleBytes},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> wire = Wire(c.head, c.payload);
    ASSERT_EQ(SendVar(entry_, c.value), 1);
    EXPECT_EQ(RawDrain(raw_, 50), wire);  // nothing before, between or after

    ASSERT_TRUE(RawWrite(raw_, wire.data(), wire.size()));
    IDL_VPTR got = Named(std::string("got_") + c.name);
    ASSERT_EQ(RecvVar(entry_, got), 1);
    EXPECT_EQ(got->type, c.value->type);
    EXPECT_EQ(khost::DimsOf(got), khost::DimsOf(c.value));
    EXPECT_EQ(BytesOf(got), BytesOf(c.value));
  }
}

// A writer of the other byte order: header words and payload units reversed (complex parts each on
// their own, bytes and characters as they are). The receiver rebuilds the same values.
TEST_F(SockVar, BigEndianSenderIsReadCorrectly) {
  RawPeer();
  struct Case {
    const char *name;
    int type;
    std::vector<IDL_MEMINT> dims;  // empty: scalar
    std::vector<unsigned char> native;
    size_t unit;
  };
  const Case cases[] = {
      {"int16 vector", IDL_TYP_INT, {3}, Raw<int16_t>({1, 2, -3}), 2},
      {"int32 scalar", IDL_TYP_LONG, {}, Raw<int32_t>({-123456789}), 4},
      {"float 2x2", IDL_TYP_FLOAT, {2, 2}, Raw<float>({1.5f, -2.25f, 1e30f, 0}), 4},
      {"double complex", IDL_TYP_DCOMPLEX, {2}, Raw<double>({1.5, -2, 3.25, 1e-300}), 8},
      {"complex scalar", IDL_TYP_COMPLEX, {}, Raw<float>({0.5f, -7}), 4},
      {"uint64 vector", IDL_TYP_ULONG64, {2}, Raw<uint64_t>({0x0102030405060708ull, 42}), 8},
      {"byte vector", IDL_TYP_BYTE, {4}, {1, 2, 3, 4}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t elements = 1;
    for (IDL_MEMINT d : c.dims) elements *= static_cast<uint32_t>(d);
    std::vector<uint32_t> head = {0x49444C56, static_cast<uint32_t>(c.type),
                                  static_cast<uint32_t>(c.dims.size()),
                                  static_cast<uint32_t>(c.native.size()), elements};
    for (size_t i = 0; i < 8; ++i)
      head.push_back(i < c.dims.size() ? static_cast<uint32_t>(c.dims[i]) : 0);
    const std::vector<unsigned char> wire = Wire(head, Reversed(c.native, c.unit), true);
    ASSERT_EQ(wire[0], 0x49);  // "IDLV" in the order a big-endian writer stores it
    ASSERT_EQ(wire[3], 0x56);
    ASSERT_TRUE(RawWrite(raw_, wire.data(), wire.size()));
    IDL_VPTR got = Named(std::string("got_") + c.name);
    ASSERT_EQ(RecvVar(entry_, got), 1);
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(khost::DimsOf(got), c.dims);
    EXPECT_EQ(BytesOf(got), c.native);
  }
  // A string from such a writer: its characters are not reordered.
  ASSERT_TRUE(RawWrite(
      raw_, Wire({0x49444C56, 7, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0}, {'h', 'i', 0}, true).data(),
      55));
  IDL_VPTR text = Named("text");
  ASSERT_EQ(RecvVar(entry_, text), 1);
  EXPECT_EQ(khost::StringsOf(text), std::vector<std::string>{"hi"});
}

// Headers no sender writes are refused with -1 before anything is made: the output keeps its old
// value. Only the 52 header bytes are sent, so the connection stays in step for the next case.
TEST_F(SockVar, RefusesHeadersWhoseFieldsDisagree) {
  RawPeer();
  const uint32_t M = 0x49444C56;
  struct Case {
    const char *name;
    std::vector<uint32_t> head;
  };
  const Case cases[] = {
      {"unknown magic", {0x12345678, 3, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"type 0", {M, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"type 8 (structure)", {M, 8, 1, 4, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"type 10 (pointer)", {M, 10, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"type 11 (object)", {M, 11, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"type 16", {M, 16, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"nine dimensions", {M, 1, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"negative dimension count", {M, 1, 0xFFFFFFFF, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"dimensions disagree with the count", {M, 3, 2, 48, 12, 3, 5, 0, 0, 0, 0, 0, 0}},
      {"zero dimension", {M, 3, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
      {"negative dimension", {M, 1, 1, 4, 4, 0xFFFFFFFC, 0, 0, 0, 0, 0, 0, 0}},
      {"bytes disagree with the count", {M, 3, 1, 4000, 10, 10, 0, 0, 0, 0, 0, 0, 0}},
      {"huge array of few bytes", {M, 5, 2, 8, 0x40000000, 0x8000, 0x8000, 0, 0, 0, 0, 0, 0}},
      {"dimensions overflow 32 bits", {M, 1, 2, 1, 1, 0x10000, 0x10001, 0, 0, 0, 0, 0, 0}},
      {"scalar longer than its type", {M, 3, 0, 1000000, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"scalar of two elements", {M, 2, 0, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"string bytes differ from its count", {M, 7, 0, 100, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"string of no bytes", {M, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"string array", {M, 7, 1, 6, 6, 6, 0, 0, 0, 0, 0, 0, 0}},
      {"negative byte length", {M, 1, 1, 0x80000000, 0x80000000, 0x80000000, 0, 0, 0, 0, 0, 0, 0}},
  };
  IDL_VPTR v = Named("v");
  IDL_VarCopy(khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 77), v);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RawWrite(raw_, Wire(c.head, {}).data(), 52));
    EXPECT_EQ(RecvVar(entry_, v), -1);
    EXPECT_EQ(v->type, IDL_TYP_LONG);
    EXPECT_EQ(v->value.l, 77);
  }
  // Still in step: a good variable after all of them arrives whole.
  ASSERT_TRUE(
      RawWrite(raw_, Wire({M, 2, 1, 4, 2, 2, 0, 0, 0, 0, 0, 0, 0}, {9, 0, 8, 0}).data(), 56));
  ASSERT_EQ(RecvVar(entry_, v), 1);
  EXPECT_EQ(khost::ValuesAsDouble(v), (std::vector<double>{9, 8}));
  EXPECT_EQ(Output(), "");
}

// A peer process that goes away in the middle of a variable (closing, or killed): the read ends
// with -1 rather than waiting, and the output keeps the value it had.
TEST_F(SockVar, PeerGoingAwayMidVariableGivesMinusOne) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "closed");
    Peer sender([killed] {
      const int port = Peer::ChildHear();
      PEER_CHECK(port > 0);
      const int s = RawConnect(port);
      PEER_CHECK(s >= 0);
      // A 1000-element int32 array announced, 100 bytes (25 elements of 7) sent.
      std::vector<unsigned char> part(100);
      for (size_t i = 0; i < part.size(); i += 4) part[i] = 7;
      std::vector<unsigned char> wire =
          Wire({0x49444C56, 3, 1, 4000, 1000, 1000, 0, 0, 0, 0, 0, 0, 0}, part);
      PEER_CHECK(RawWrite(s, wire.data(), wire.size()));
      Peer::ChildTell();
      if (killed) pause();  // until the other side kills this process
      return 0;             // exiting closes the socket
    });
    int port;
    const int l = Listen(&port);
    sender.Tell(port);
    const int a = Accept(l);
    ASSERT_GE(a, 0);
    ASSERT_GT(sender.Hear(), 0);
    if (killed) sender.Kill();
    IDL_VPTR v = NamedWith(killed ? "killed" : "closed", khost::StringOf("before"));
    const double start = Now();
    EXPECT_EQ(RecvVar(a, v), -1);
    EXPECT_LT(Now() - start, 5.0);
    EXPECT_EQ(khost::StringsOf(v), std::vector<std::string>{"before"});
    EXPECT_EQ(sender.Wait(), killed ? -1 : 0);  // a killed process has no exit status
    EXPECT_EQ(Close(a), 0);
    EXPECT_EQ(Close(l), 0);
  }
}

// Peak virtual size of this process in KiB (its high-water mark since start or fork).
long PeakVirtualKiB() {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmPeak: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

// A header that announces a 2 GiB array followed by 3 MiB and the end of the stream: the receiver
// never sets the announced size aside (its peak address space grows by about what came), gives
// -1 and keeps its variable. The receiver is a fresh child, whose peak starts at its size.
TEST_F(SockVar, AHeaderAnnouncingMoreThanComesCostsOnlyWhatCame) {
  constexpr uint32_t kAnnounced = 0x7fffffff;
  constexpr size_t kSent = size_t{3} << 20;
  Peer receiver(
      [] {
        const int port = Peer::ChildHear();
        PEER_CHECK(port > 0);
        IDL_VPTR v = khost::NewNamed("v");
        IDL_VarCopy(L(5), v);
        const long before = PeakVirtualKiB();
        PEER_CHECK(before > 0);
        const int c = ChildLong("SOCK_CONNECT", {UL(Loopback()), L(port)});
        PEER_CHECK(c >= 0);
        PEER_CHECK(ChildLong("SOCK_RECVVAR", {L(c), v}) == -1);
        const long grown = PeakVirtualKiB() - before;
        fprintf(stderr, "peak address space grew by %ld KiB\n", grown);
        PEER_CHECK(grown < 64 * 1024);
        PEER_CHECK(v->type == IDL_TYP_LONG && v->value.l == 5);
        return 0;
      },
      PeerModule::kInherited);
  int port;
  const int l = Listen(&port);
  receiver.Tell(port);
  const int a = Accept(l);
  ASSERT_GE(a, 0);
  std::vector<unsigned char> wire =
      Wire({0x49444C56, IDL_TYP_BYTE, 1, kAnnounced, kAnnounced, kAnnounced, 0, 0, 0, 0, 0, 0, 0},
           std::vector<unsigned char>(kSent, 0x42));
  EXPECT_EQ(Send(a, khost::Vector<UCHAR>(IDL_TYP_BYTE, wire)), static_cast<int>(wire.size()));
  EXPECT_EQ(Close(a), 0);
  EXPECT_EQ(receiver.Wait(), 0);
  EXPECT_EQ(Close(l), 0);
}

// With the user's interrupt raised, a wait on a peer that stalls ends within a slice or two: a
// receive after a header (or part of a payload) that is never completed, a send to a peer that
// reads nothing. The result is -1, the variable keeps its value, and the session goes on.
TEST_F(SockVar, InterruptEndsWaitsOnAStalledPeer) {
  std::vector<unsigned char> big(32 << 20, 0x17);
  struct Case {
    const char *name;
    std::vector<unsigned char> prefix;  // what the stalled peer writes first
    bool send;                          // the module sends `big` instead of receiving
  };
  const Case cases[] = {
      {"receive: a header, then nothing",
       Wire({0x49444C56, IDL_TYP_LONG, 1, 400, 100, 100, 0, 0, 0, 0, 0, 0, 0}, {}), false},
      {"receive: part of a large payload, then nothing",
       Wire({0x49444C56, IDL_TYP_BYTE, 1, 1 << 24, 1 << 24, 1 << 24, 0, 0, 0, 0, 0, 0, 0},
            std::vector<unsigned char>(1 << 20, 3)),
       false},
      {"receive: part of a string, then nothing",
       Wire({0x49444C56, IDL_TYP_STRING, 0, 1000, 1000, 0, 0, 0, 0, 0, 0, 0, 0},
            std::vector<unsigned char>(300, 'a')),
       false},
      {"send: a variable to a peer that reads nothing", {}, true},
      {"send: bytes to a peer that reads nothing", {}, true},
  };
  IDL_VPTR v = Named("v");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer();
    if (!c.prefix.empty()) {
      ASSERT_TRUE(RawWrite(raw_, c.prefix.data(), c.prefix.size()));
    }
    IDL_VarCopy(khost::StringOf("kept"), v);
    khost::SetInterrupt(true);
    const double start = Now();
    int result;
    if (!c.send)
      result = RecvVar(entry_, v);
    else if (strstr(c.name, "variable"))
      result = SendVar(entry_, khost::Vector<UCHAR>(IDL_TYP_BYTE, big));
    else
      result = Send(entry_, khost::Vector<UCHAR>(IDL_TYP_BYTE, big));
    const double took = Now() - start;
    EXPECT_EQ(result, -1);
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 6.0);
    EXPECT_EQ(khost::StringsOf(v), std::vector<std::string>{"kept"});
    EXPECT_EQ(Close(entry_), 0);
    EXPECT_EQ(Close(listener_), 0);
    close(raw_);
    raw_ = -1;
    // The interrupt is over: the session goes on and serves a new connection.
    Pair p = ConnectedPair();
    EXPECT_EQ(SendVar(p.client, L(9)), 1);
    EXPECT_EQ(RecvVar(p.server, v), 1);
    EXPECT_EQ(khost::ValuesAsDouble(v), std::vector<double>{9});
    for (int i : {p.client, p.server, p.listener}) EXPECT_EQ(Close(i), 0);
  }
}

// Variables and plain bytes that arrive together: a receive may bring more than one variable, and
// whatever follows is handed out in order by the next SOCK_RECVVAR, SOCK_RECV, SOCK_QUERY and
// SOCK_SELECT, whether it is still in the socket or already read from it.
TEST_F(SockVar, BytesThatArriveTogetherAreReadInOrder) {
  RawPeer();
  const uint32_t M = 0x49444C56;
  std::vector<unsigned char> tail(300);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<unsigned char>(i);
  std::vector<unsigned char> big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 13);

  std::vector<unsigned char> wire =
      Wire({M, 2, 1, 6, 3, 3, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 2, 0, 3, 0});
  for (auto part : {Wire({M, 1, 1, 10000, 10000, 10000, 0, 0, 0, 0, 0, 0, 0}, big),
                    Wire({M, 5, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0, 0}, Raw<double>({2.5})), tail})
    wire.insert(wire.end(), part.begin(), part.end());
  ASSERT_TRUE(RawWrite(raw_, wire.data(), wire.size()));
  // Let everything reach this side, so that the reads below find it at once.
  IDL_VPTR count = Named("count");
  for (int tries = 0; tries < 500; ++tries) {
    ASSERT_EQ(CallLong("SOCK_QUERY", {L(entry_)}, {ktest::Kw("AVAILABLE_BYTES", count)}), 0);
    if (count->value.ul == wire.size()) break;
    usleep(2000);
  }
  ASSERT_EQ(count->value.ul, wire.size());

  IDL_VPTR v = Named("v");
  ASSERT_EQ(RecvVar(entry_, v), 1);
  EXPECT_EQ(khost::ValuesAsDouble(v), (std::vector<double>{1, 2, 3}));
  ASSERT_EQ(CallLong("SOCK_QUERY", {L(entry_)}, {ktest::Kw("AVAILABLE_BYTES", count)}), 0);
  EXPECT_EQ(count->value.ul, wire.size() - 58);
  ASSERT_EQ(RecvVar(entry_, v), 1);
  EXPECT_EQ(BytesOf(v), big);
  ASSERT_EQ(RecvVar(entry_, v), 1);
  EXPECT_EQ(v->type, IDL_TYP_DOUBLE);
  EXPECT_EQ(v->value.d, 2.5);

  // The 300 plain bytes, in two receives: the first cut short at 250.
  ASSERT_EQ(CallLong("SOCK_QUERY", {L(entry_)}, {ktest::Kw("AVAILABLE_BYTES", count)}), 0);
  EXPECT_EQ(count->value.ul, 300u);
  khost::CallResult ready = Call("SOCK_SELECT", {L(entry_), L(0)});
  ASSERT_TRUE(ready.ok);
  EXPECT_EQ(khost::ValuesAsDouble(ready.value), std::vector<double>{static_cast<double>(entry_)});
  IDL_VPTR bytes = Named("bytes");
  ASSERT_EQ(CallLong("SOCK_RECV", {L(entry_), bytes}, {ktest::Kw("MAXIMUM_BYTES", L(250))}), 250);
  std::vector<unsigned char> received = BytesOf(bytes);
  ASSERT_EQ(CallLong("SOCK_RECV", {L(entry_), bytes}), 50);
  std::vector<unsigned char> rest = BytesOf(bytes);
  received.insert(received.end(), rest.begin(), rest.end());
  EXPECT_EQ(received, tail);

  // Nothing is left: the wait runs out.
  khost::CallResult idle = Call("SOCK_SELECT", {L(entry_), khost::Scalar(IDL_TYP_DOUBLE, 0.05)});
  ASSERT_TRUE(idle.ok);
  EXPECT_EQ(idle.value->value.l, 0);
}

// Bytes read early count as readable even while the socket itself holds nothing: SOCK_SELECT
// answers at once, for such an entry among others that are idle.
TEST_F(SockVar, SelectSeesBytesReadEarly) {
  RawPeer();
  Pair idle = ConnectedPair();
  std::vector<unsigned char> wire = Wire({0x49444C56, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {7});
  wire.push_back('z');
  ASSERT_TRUE(RawWrite(raw_, wire.data(), wire.size()));
  IDL_VPTR v = Named("v");
  ASSERT_EQ(RecvVar(entry_, v), 1);  // reads the variable and, with it, the 'z'
  const double start = Now();
  khost::CallResult ready =
      Call("SOCK_SELECT", {khost::Vector<IDL_LONG>(IDL_TYP_LONG, {idle.server, entry_}), L(5)});
  ASSERT_TRUE(ready.ok);
  EXPECT_LT(Now() - start, 1.0);
  EXPECT_EQ(khost::ValuesAsDouble(ready.value), std::vector<double>{static_cast<double>(entry_)});
  IDL_VPTR z = Named("z");
  ASSERT_EQ(CallLong("SOCK_RECV", {L(entry_), z}), 1);
  EXPECT_EQ(khost::ValuesAsDouble(z), std::vector<double>{'z'});
}

// A peer process that reads the header of a large variable and then goes away: the send fails with
// -1 (the variable did not arrive), and this process is not ended by a broken-pipe signal. Later
// sends on the dead connection fail the same way.
TEST_F(SockVar, SendingToAPeerThatLeftGivesMinusOne) {
  Peer reader([] {
    const int port = Peer::ChildHear();
    PEER_CHECK(port > 0);
    const int s = RawConnect(port);
    PEER_CHECK(s >= 0);
    unsigned char head[52];
    PEER_CHECK(recv(s, head, sizeof head, MSG_WAITALL) == 52);
    return 0;  // exits with the rest unread: the connection is reset
  });
  int port;
  const int l = Listen(&port);
  reader.Tell(port);
  const int a = Accept(l);
  ASSERT_GE(a, 0);
  IDL_VPTR big = NamedWith("big", khost::ArrayOf(IDL_TYP_DOUBLE, {4 << 20}, nullptr));
  EXPECT_EQ(SendVar(a, big), -1);
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_EQ(SendVar(a, L(1)), -1);
  EXPECT_EQ(Send(a, khost::StringOf("x")), -1);
}

// What SOCK_SENDVAR refuses: a string array softly (nothing is sent), types that can never be
// carried with the data-type message, structures with the host's check.
TEST_F(SockVar, SendRefusals) {
  RawPeer();
  IDL_VPTR strings = khost::StringArrayOf({2}, {"a", "b"});
  EXPECT_EQ(SendVar(entry_, strings), -1);
  EXPECT_TRUE(RawDrain(raw_, 50).empty());
  EXPECT_EQ(SendVar(listener_, L(1)), -1);
  EXPECT_EQ(SendVar(256, L(1)), -1);

  IDL_HVID id = 1;
  IDL_MEMINT one = 1;
  IDL_STRUCT_TAG_DEF tags[] = {
      {const_cast<char *>("A"), nullptr, reinterpret_cast<void *>(IDL_TYP_LONG), 0},
      {nullptr, nullptr, nullptr, 0}};
  IDL_VPTR record;
  IDL_MakeTempStruct(IDL_MakeStruct(nullptr, tags), 1, &one, &record, 1);
  struct Case {
    const char *name;
    IDL_VPTR value;
    const char *message;  // "" : the host's own text
  };
  const Case cases[] = {
      {"pointer", khost::Scalar(IDL_TYP_PTR, id), "SOCK_SENDVAR: Unsupproted data type: POINTER."},
      {"object", khost::Scalar(IDL_TYP_OBJREF, id), "SOCK_SENDVAR: Unsupproted data type: OBJREF."},
      {"undefined", Named("undefined"), "SOCK_SENDVAR: Unsupproted data type: UNDEFINED."},
      {"structure", record, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    khost::CallResult r = Call("SOCK_SENDVAR", {L(entry_), c.value});
    EXPECT_FALSE(r.ok);
    if (c.message[0]) {
      EXPECT_EQ(r.error, c.message);
    }
  }
  EXPECT_TRUE(RawDrain(raw_, 50).empty());
}

TEST_F(SockVar, ReceiveRefusals) {
  RawPeer();
  EXPECT_EQ(RecvVar(listener_, Named("v")), -1);
  EXPECT_EQ(RecvVar(-1, Named("v")), -1);
  EXPECT_FALSE(Call("SOCK_RECVVAR", {L(entry_), L(0)}).ok);  // an expression cannot receive
}

}  // namespace
