// The socket family under load and faults, through the real module: the whole table in use and
// given back, many short connections, many client processes sending at once to one server, and
// peers killed in the middle of a variable. Afterwards the process holds the descriptors it held
// before (the leak check of the sanitizer build covers the heap).
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>

#include "sock_fixture.h"

namespace {

using ktest::Kw;
using namespace socktest;

constexpr uint32_t kSeed = 20261216;

// Every descriptor this process has open.
int OpenDescriptors() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent *e = readdir(dir))
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;  // the listing's own
}

class SockLoad : public SockTest {
 protected:
  // Every entry is free: closing any of them fails.
  void ExpectTableEmpty() {
    for (int i = 0; i < 256; ++i) ASSERT_EQ(Close(i), -1) << "entry " << i << " still in use";
  }
  IDL_VPTR Double(double v) { return khost::Scalar(IDL_TYP_DOUBLE, v); }
};

// A listener and connections in every other entry: each pair carries a variable followed by a
// byte, which the read takes early into the entry. The table is full (-2); every entry is closed
// in a shuffled order; a connection made afterwards in a reused entry holds nothing of the old one.
TEST_F(SockLoad, FullTableOfConnectionsIsGivenBackWhole) {
  const int descriptors = OpenDescriptors();
  int port;
  ASSERT_EQ(Listen(&port), 0);
  IDL_VPTR v = Named("v");
  std::vector<int> entries = {0};
  while (entries.size() + 2 <= 256) {
    const int client = Connect(port);
    const int server = Accept(0);
    ASSERT_GE(client, 0);
    ASSERT_GE(server, 0);
    ASSERT_EQ(SendVar(client, L(client)), 1);
    ASSERT_EQ(Send(client, khost::StringOf("z")), 1);
    ASSERT_EQ(RecvVar(server, v), 1);
    ASSERT_EQ(v->value.l, client);
    entries.push_back(client);
    entries.push_back(server);
  }
  entries.push_back(Connect(port));  // the 256th, left queued on the listener
  ASSERT_EQ(entries.back(), 255);
  EXPECT_EQ(OpenDescriptors(), descriptors + 256);
  EXPECT_EQ(CreatePort(0), -2);
  EXPECT_EQ(Connect(port), -2);
  EXPECT_EQ(Accept(0), -2);
  EXPECT_EQ(OpenDescriptors(), descriptors + 256);

  std::shuffle(entries.begin(), entries.end(), std::mt19937(kSeed));
  for (int index : entries) ASSERT_EQ(Close(index), 0) << "entry " << index;
  EXPECT_EQ(OpenDescriptors(), descriptors);
  ExpectTableEmpty();

  Pair p = ConnectedPair();
  IDL_VPTR count = Named("count");
  ASSERT_EQ(CallLong("SOCK_QUERY", {L(p.server)}, {Kw("AVAILABLE_BYTES", count)}), 0);
  EXPECT_EQ(count->value.ul, 0u);
  khost::CallResult idle = Call("SOCK_SELECT", {L(p.server), Double(0)});
  ASSERT_TRUE(idle.ok);
  EXPECT_EQ(idle.value->value.l, 0);
  for (int index : {p.listener, p.client, p.server}) EXPECT_EQ(Close(index), 0);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

// A thousand connections made, used once and closed (either side first): the table and the
// descriptors end as they began.
TEST_F(SockLoad, ThousandConnectCloseCyclesLeaveNothingBehind) {
  const int descriptors = OpenDescriptors();
  int port;
  const int l = Listen(&port);
  ASSERT_EQ(l, 0);
  for (int cycle = 0; cycle < 1000; ++cycle) {
    const int client = Connect(port);
    const int server = Accept(l);
    ASSERT_EQ(client, 1) << "cycle " << cycle;
    ASSERT_EQ(server, 2) << "cycle " << cycle;
    if (cycle % 10 == 0) {
      ASSERT_EQ(Send(client, khost::StringOf("ping")), 4);
    }
    const bool clientFirst = cycle % 2 == 0;
    ASSERT_EQ(Close(clientFirst ? client : server), 0);
    ASSERT_EQ(Close(clientFirst ? server : client), 0);
  }
  EXPECT_EQ(Close(l), 0);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  ExpectTableEmpty();
}

/* ---- Many clients at once ----------------------------------------------------------------------
 */

// A variable made from a seeded generator: a type, a shape (none for a scalar) and random bytes,
// or a string of random printable characters.
struct RandomVariable {
  int type;
  std::vector<IDL_MEMINT> dims;
  std::vector<unsigned char> bytes;

  explicit RandomVariable(std::mt19937 &random) {
    static const int kTypes[] = {IDL_TYP_BYTE,   IDL_TYP_INT,     IDL_TYP_LONG,     IDL_TYP_FLOAT,
                                 IDL_TYP_DOUBLE, IDL_TYP_COMPLEX, IDL_TYP_DCOMPLEX, IDL_TYP_UINT,
                                 IDL_TYP_ULONG,  IDL_TYP_LONG64,  IDL_TYP_ULONG64,  IDL_TYP_STRING};
    type = kTypes[random() % std::size(kTypes)];
    size_t elements = 1;
    if (type == IDL_TYP_STRING) {
      bytes.resize(random() % 300);
      for (unsigned char &c : bytes) c = static_cast<unsigned char>(' ' + random() % 95);
      return;
    }
    // Up to three dimensions, from a few elements to some thousands.
    static const IDL_MEMINT kLongest[] = {0, 4000, 90, 20};
    const size_t rank = random() % 4;
    for (size_t d = 0; d < rank; ++d) {
      dims.push_back(1 + static_cast<IDL_MEMINT>(random() % kLongest[rank]));
      elements *= static_cast<size_t>(dims.back());
    }
    bytes.resize(elements * static_cast<size_t>(IDL_TypeSizeFunc(type)));
    for (unsigned char &b : bytes) b = static_cast<unsigned char>(random());
  }

  // A temporary holding the value.
  IDL_VPTR Make() const {
    if (type == IDL_TYP_STRING) return khost::StringOf(std::string(bytes.begin(), bytes.end()));
    if (dims.empty()) return khost::ScalarOf(type, bytes.data());
    return khost::ArrayOf(type, dims, bytes.data());
  }
};

constexpr int kClients = 64;
constexpr int kVariablesPerClient = 6;

// The variables client `id` sends, in order.
std::mt19937 ClientRandom(int id) { return std::mt19937(kSeed + static_cast<uint32_t>(id)); }

// 64 client processes connect at once to one listener (more than a short listen queue holds) and
// each sends its number and then variables of random types and sizes, all at the same time; one
// server loop serves them with SOCK_SELECT, SOCK_ACCEPT and SOCK_RECVVAR. Every client is served
// and every variable arrives whole, checked against the same generator.
TEST_F(SockLoad, ManyClientProcessesSendingAtOnceAreServedIntact) {
  const int descriptors = OpenDescriptors();
  // The clients are forked before this process opens a socket through the module. Each uses the
  // copy of the module it inherited and ends without running exit handlers.
  std::vector<std::unique_ptr<Peer>> clients;
  for (int id = 0; id < kClients; ++id)
    clients.push_back(std::make_unique<Peer>(
        [id] {
          const int port = Peer::ChildHear();
          PEER_CHECK(port > 0);
          const int c = ChildLong("SOCK_CONNECT", {UL(Loopback()), L(port)});
          PEER_CHECK(c >= 0);
          PEER_CHECK(ChildLong("SOCK_SENDVAR", {L(c), L(id)}) == 1);
          std::mt19937 random = ClientRandom(id);
          for (int k = 0; k < kVariablesPerClient; ++k)
            PEER_CHECK(ChildLong("SOCK_SENDVAR", {L(c), RandomVariable(random).Make()}) == 1);
          PEER_CHECK(ChildLong("SOCK_CLOSE", {L(c)}) == 0);
          return 0;
        },
        PeerModule::kInherited));
  int port;
  const int l = Listen(&port);
  ASSERT_GE(l, 0);
  // Every client is told the port at once, and all of them wait in the listener's queue before
  // the first is accepted (the kernel's view of the queue: its length and its limit).
  for (auto &client : clients) client->Tell(port);
  const int listening = SocketWith(port, -1);
  ASSERT_GE(listening, 0);
  tcp_info queue{};
  for (int wait = 0; wait < 1000; ++wait) {
    socklen_t length = sizeof queue;
    ASSERT_EQ(getsockopt(listening, IPPROTO_TCP, TCP_INFO, &queue, &length), 0);
    if (queue.tcpi_unacked >= static_cast<uint32_t>(kClients)) break;
    usleep(10000);
  }
  EXPECT_GE(queue.tcpi_sacked, static_cast<uint32_t>(kClients)) << "the queue's limit";
  EXPECT_EQ(queue.tcpi_unacked, static_cast<uint32_t>(kClients)) << "clients queued at once";

  struct Connection {
    int id = -1;  // not yet known: the first variable is the client's number
    int received = 0;
    std::mt19937 random;
  };
  std::vector<Connection> connections(256);
  std::vector<IDL_LONG> watched = {l};
  IDL_VPTR v = Named("v");
  int finished = 0;
  int quiet = 0;  // waits in a row that ran out: three mean the clients are stuck
  while (finished < kClients && quiet < 3) {
    khost::CallResult ready = khost::CallFunction(
        "SOCK_SELECT", {khost::Vector<IDL_LONG>(IDL_TYP_LONG, watched), Double(10)});
    ASSERT_TRUE(ready.ok);
    const std::vector<double> indices = khost::ValuesAsDouble(ready.value);
    const bool timedOut = !(ready.value->flags & IDL_V_ARR) && ready.value->value.l == 0;
    khost::Release(ready.value);
    quiet = timedOut ? quiet + 1 : 0;
    if (timedOut) continue;
    ASSERT_GT(indices[0], -1) << "SOCK_SELECT failed";
    for (double found : indices) {
      const int index = static_cast<int>(found);
      if (index == l) {
        const int a = Accept(l);
        ASSERT_GE(a, 0);
        watched.push_back(a);
        connections[static_cast<size_t>(a)] = Connection();
        continue;
      }
      Connection &c = connections[static_cast<size_t>(index)];
      ASSERT_EQ(RecvVar(index, v), 1) << "client " << c.id << ", variable " << c.received;
      if (c.id < 0) {
        ASSERT_EQ(v->type, IDL_TYP_LONG);
        c.id = v->value.l;
        ASSERT_TRUE(c.id >= 0 && c.id < kClients);
        c.random = ClientRandom(c.id);
        continue;
      }
      SCOPED_TRACE("client " + std::to_string(c.id) + ", variable " + std::to_string(c.received));
      const RandomVariable expected(c.random);
      ASSERT_EQ(v->type, expected.type);
      ASSERT_EQ(khost::DimsOf(v), expected.dims);
      if (expected.type == IDL_TYP_STRING) {
        ASSERT_EQ(khost::StringsOf(v)[0],
                  std::string(expected.bytes.begin(), expected.bytes.end()));
      } else {
        ASSERT_EQ(BytesOf(v), expected.bytes);
      }
      if (++c.received == kVariablesPerClient) {
        ASSERT_EQ(Close(index), 0);
        watched.erase(std::find(watched.begin(), watched.end(), index));
        ++finished;
      }
    }
  }
  EXPECT_EQ(finished, kClients);
  for (auto &client : clients) EXPECT_EQ(client->Wait(), 0);
  clients.clear();  // their channels closed
  EXPECT_EQ(Close(l), 0);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

/* ---- Peers killed mid-variable -----------------------------------------------------------------
 */

// A peer that writes the first `cut` bytes of a valid SOCK_SENDVAR stream and is then killed, by
// this process before the read starts or by itself while the read waits: the read gives -1 at
// once, never waits on, and the output keeps the value it had wherever the stream was cut.
TEST_F(SockLoad, PeerKilledMidVariableGivesMinusOne) {
  const int descriptors = OpenDescriptors();
  int port;
  const int l = Listen(&port);
  ASSERT_EQ(l, 0);

  // The exact streams SOCK_SENDVAR writes, taken from a plain socket at the other end.
  const int raw = RawConnect(port);
  ASSERT_GE(raw, 0);
  const int sender = Accept(l);
  std::vector<double> ramp(5000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i) * 0.5 - 7;
  struct Stream {
    const char *name;
    IDL_VPTR value;
    std::vector<unsigned char> wire;
  };
  Stream streams[] = {
      {"int16 vector", NamedWith("int16s", khost::Vector<IDL_INT>(IDL_TYP_INT, {1, -2, 3})), {}},
      {"double array beyond the read-ahead",
       NamedWith("doubles", khost::Vector<double>(IDL_TYP_DOUBLE, ramp)),
       {}},
      {"string", NamedWith("text", khost::StringOf("a string of some length")), {}},
  };
  for (Stream &s : streams) {
    ASSERT_EQ(SendVar(sender, s.value), 1);
    s.wire = RawDrain(raw, 50);
    ASSERT_GT(s.wire.size(), 53u);
  }
  close(raw);
  ASSERT_EQ(Close(sender), 0);

  std::mt19937 random(kSeed);
  IDL_VPTR v = Named("v");
  for (const Stream &s : streams) {
    const size_t n = s.wire.size();
    // The boundaries (nothing, inside the header, its end, the payload's first byte, its middle,
    // one byte short), then seeded random points.
    std::vector<size_t> cuts = {0, 1, 26, 51, 52, 53, 52 + (n - 52) / 2, n - 1};
    for (int i = 0; i < 4; ++i) cuts.push_back(random() % n);
    for (size_t i = 0; i < cuts.size(); ++i) {
      const size_t cut = cuts[i];
      const bool whileReading = i % 2 == 1;
      SCOPED_TRACE(std::string(s.name) + ", cut after " + std::to_string(cut) + " bytes" +
                   (whileReading ? ", killed while the read waits" : ""));
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      fflush(nullptr);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Plain system calls only, and no use of the module.
        const int fd = RawConnect(port);
        if (fd < 0 || !RawWrite(fd, s.wire.data(), cut)) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        if (whileReading) {
          usleep(50000);
          kill(getpid(), SIGKILL);
        }
        pause();
        _exit(0);
      }
      close(ready[1]);
      const int a = Accept(l);
      ASSERT_GE(a, 0);
      char byte;
      ASSERT_EQ(read(ready[0], &byte, 1), 1);  // the prefix is on its way
      close(ready[0]);
      if (!whileReading) kill(child, SIGKILL);

      IDL_VarCopy(L(77), v);
      const double start = Now();
      EXPECT_EQ(RecvVar(a, v), -1);
      EXPECT_LT(Now() - start, 10.0);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      EXPECT_EQ(v->type, IDL_TYP_LONG);
      EXPECT_EQ(v->value.l, 77);
      EXPECT_EQ(Close(a), 0);
    }
  }
  EXPECT_EQ(Close(l), 0);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
