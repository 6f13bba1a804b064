// The socket family between two processes on loopback, beside plain sockets doing the same work in
// the same harness:
//   - a 256 MiB int32 array: SOCK_SENDVAR in a second process, SOCK_RECVVAR in this one, against
//     a plain send of the same bytes received with plain recv calls into new memory each time, as
//     a new variable needs (goal: at least 0.9 times as fast), and into a buffer kept from one
//     transfer to the next (the limit, no page clearing at all; for information);
//   - a double scalar bounced back and forth (SENDVAR/RECVVAR on both sides, 60 bytes each way)
//     against a plain 60-byte ping-pong, with and without NODELAY on both ends (goal: the module's
//     round trip at most 1.2 times the plain one, i.e. a ratio of at least 1 / 1.2).
// Module and plain transfers are timed in paired rounds (see support/paired_ratio.h). Each serving
// process is forked for its connection and serves until the connection closes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kalders_host/host.h"
#include "support/paired_ratio.h"

namespace {

constexpr size_t kBulkBytes = size_t{256} << 20;
constexpr size_t kPingBytes = 60;  // a double scalar on the wire: 52 header bytes and 8 of value

/* ---- Small helpers over the host and plain sockets ----------------------------------------------
 */

IDL_VPTR L(IDL_LONG v) { return khost::Scalar<IDL_LONG>(IDL_TYP_LONG, v); }

int CallLong(const std::string &name, const std::vector<IDL_VPTR> &args,
             const std::vector<khost::Keyword> &kw = {}) {
  khost::CallResult r = khost::CallFunction(name, args, kw);
  int value = r.ok && r.value ? r.value->value.l : INT32_MIN;
  if (r.value) khost::Release(r.value);
  return value;
}

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

int RawListen(int *port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = Loopback();
  socklen_t n = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 1) != 0) abort();
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
  *port = ntohs(a.sin_port);
  return s;
}

int RawConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = Loopback();
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) abort();
  return s;
}

void SetNoDelay(int s, int on) { setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); }

bool SendAll(int s, const void *data, size_t bytes) {
  const char *p = static_cast<const char *>(data);
  while (bytes > 0) {
    ssize_t n = send(s, p, bytes, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int s, void *data, size_t bytes) {
  char *p = static_cast<char *>(data);
  while (bytes > 0) {
    ssize_t n = recv(s, p, bytes, MSG_WAITALL);
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

// Memory for 256 MiB as the host takes it for a large array: an anonymous mapping advised for huge
// pages, so that plain and module transfers copy through the same kind of pages.
char *MapLarge(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<char *>(p);
}

/* ---- Serving processes -------------------------------------------------------------------------
 */

enum Kind { kModuleBulk, kRawBulk, kModulePing, kRawPing };

// Serves one connection to `port` until it closes. A module server works with the module already
// loaded in this process (the fork's copy): it only adds its own connection to the table.
void Serve(Kind kind, int port, int noDelay) {
  if (kind == kModuleBulk || kind == kModulePing) {
    IDL_VPTR v = khost::NewNamed("V");
    IDL_VPTR big = khost::NewNamed("BIG");
    if (kind == kModuleBulk) {
      IDL_VarCopy(khost::ArrayOf(IDL_TYP_LONG, {static_cast<IDL_MEMINT>(kBulkBytes / 4)}, nullptr),
                  big);
      memset(big->value.arr->data, 0x5A, kBulkBytes);
    }
    const int s =
        CallLong("SOCK_CONNECT", {khost::Scalar<IDL_ULONG>(IDL_TYP_ULONG, Loopback()), L(port)},
                 {{"NODELAY", L(noDelay)}});
    if (s < 0) _exit(3);
    // Each request (a scalar) is answered: the big array, or the scalar itself.
    while (CallLong("SOCK_RECVVAR", {L(s), v}) == 1)
      if (CallLong("SOCK_SENDVAR", {L(s), kind == kModuleBulk ? big : v}) != 1) break;
    return;
  }
  char *big = kind == kRawBulk ? MapLarge(kBulkBytes) : nullptr;
  if (big) memset(big, 0x5A, kBulkBytes);
  const int s = RawConnect(port);
  SetNoDelay(s, noDelay);
  char message[kPingBytes];
  if (kind == kRawBulk) {
    while (ReceiveAll(s, message, 1))
      if (!SendAll(s, big, kBulkBytes)) break;
  } else {
    while (ReceiveAll(s, message, sizeof message))
      if (!SendAll(s, message, sizeof message)) break;
  }
}

pid_t StartServer(Kind kind, int port, int noDelay) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    Serve(kind, port, noDelay);
    _exit(0);
  }
  return pid;
}

// This process's end of a connection to a new server, made through the module.
struct ModuleEnd {
  int index;
  pid_t server;
};
ModuleEnd ModuleConnection(Kind kind, int noDelay) {
  int port;
  close(RawListen(&port));  // a free port
  const int listener = CallLong("SOCK_CREATEPORT", {L(port)});
  if (listener < 0) abort();
  ModuleEnd end;
  end.server = StartServer(kind, port, noDelay);
  end.index = CallLong("SOCK_ACCEPT", {L(listener)}, {{"NODELAY", L(noDelay)}});
  CallLong("SOCK_CLOSE", {L(listener)});
  if (end.index < 0) abort();
  return end;
}

struct RawEnd {
  int fd;
  pid_t server;
};
RawEnd RawConnection(Kind kind, int noDelay) {
  int port;
  const int listener = RawListen(&port);
  RawEnd end;
  end.server = StartServer(kind, port, noDelay);
  end.fd = accept(listener, nullptr, nullptr);
  close(listener);
  if (end.fd < 0) abort();
  SetNoDelay(end.fd, noDelay);
  return end;
}

void Finish(const ModuleEnd &m, const RawEnd &r) {
  CallLong("SOCK_CLOSE", {L(m.index)});
  shutdown(r.fd, SHUT_RDWR);
  close(r.fd);
  waitpid(m.server, nullptr, 0);
  waitpid(r.server, nullptr, 0);
}

/* ---- Paired rounds -----------------------------------------------------------------------------
 */

// A transfer that went wrong ends the run: its figures would mean nothing.
void Check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "%s failed\n", what);
  exit(1);
}

// The connections of one comparison, made on its first use (a filtered-out comparison starts no
// server) and closed at the end.
struct Bulk {
  ModuleEnd m = ModuleConnection(kModuleBulk, 0);
  RawEnd r = RawConnection(kRawBulk, 0);
  IDL_VPTR request = khost::NewNamed("REQUEST");
  IDL_VPTR got = khost::NewNamed("GOT");
  char *kept = MapLarge(kBulkBytes);
  Bulk() {
    IDL_VarCopy(L(1), request);
    memset(kept, 0, kBulkBytes);
  }
  ~Bulk() {
    munmap(kept, kBulkBytes);
    khost::DeleteNamed(request);
    khost::DeleteNamed(got);
    Finish(m, r);
  }
  void SendVar() {
    Check(CallLong("SOCK_SENDVAR", {L(m.index), request}) == 1 &&
              CallLong("SOCK_RECVVAR", {L(m.index), got}) == 1 &&
              got->value.arr->data[kBulkBytes - 1] == 0x5A,
          "SENDVAR->RECVVAR of 256 MiB");
  }
  void RawNew() {
    const char ask = 1;
    char *fresh = MapLarge(kBulkBytes);
    const bool ok = SendAll(r.fd, &ask, 1) && ReceiveAll(r.fd, fresh, kBulkBytes);
    munmap(fresh, kBulkBytes);
    Check(ok, "raw transfer into new memory");
  }
  void RawKept() {
    const char ask = 1;
    Check(SendAll(r.fd, &ask, 1) && ReceiveAll(r.fd, kept, kBulkBytes),
          "raw transfer into a kept buffer");
  }
};

struct Ping {
  ModuleEnd m;
  RawEnd r;
  IDL_VPTR ball;
  char message[kPingBytes] = {1};
  explicit Ping(int noDelay)
      : m(ModuleConnection(kModulePing, noDelay)),
        r(RawConnection(kRawPing, noDelay)),
        ball(khost::NewNamed("BALL" + std::to_string(noDelay))) {
    IDL_VarCopy(khost::Scalar<double>(IDL_TYP_DOUBLE, 2.5), ball);
  }
  ~Ping() {
    khost::DeleteNamed(ball);
    Finish(m, r);
  }
  void SendVar() {
    Check(CallLong("SOCK_SENDVAR", {L(m.index), ball}) == 1 &&
              CallLong("SOCK_RECVVAR", {L(m.index), ball}) == 1 && ball->value.d == 2.5,
          "scalar SENDVAR+RECVVAR");
  }
  void Raw() {
    Check(SendAll(r.fd, message, sizeof message) && ReceiveAll(r.fd, message, sizeof message),
          "raw 60-byte round trip");
  }
};

std::unique_ptr<Bulk> gBulk;
std::unique_ptr<Ping> gPing[2];

Bulk &TheBulk() {
  if (!gBulk) gBulk = std::make_unique<Bulk>();
  return *gBulk;
}
Ping &ThePing(int noDelay) {
  if (!gPing[noDelay]) gPing[noDelay] = std::make_unique<Ping>(noDelay);
  return *gPing[noDelay];
}

kbench::Comparison RoundTrip(int noDelay) {
  const std::string nodelay = noDelay ? ", NODELAY" : "";
  return {"ScalarRoundTrip/nodelay:" + std::to_string(noDelay),
          {{"sendvar", [noDelay] { ThePing(noDelay).SendVar(); }},
           {"raw60", [noDelay] { ThePing(noDelay).Raw(); }}},
          {{"scalar round trip" + nodelay + ": raw 60 B / SENDVAR+RECVVAR (<=1.2x raw)", 0, 1,
            kbench::AtLeast(1 / 1.2)}},
          31,
          0.05};
}

}  // namespace

int main(int argc, char **argv) {
  khost::SetEcho(false);
  if (khost::LoadModule(khost::DefaultModulePath()) != 1) return 1;
  // The round trips first: their connections stay open to the end, and hold little memory.
  kbench::Comparisons() = {
      RoundTrip(0),
      RoundTrip(1),
      {"Transfer256MiB",
       {{"sendvar", [] { TheBulk().SendVar(); }},
        {"raw_new", [] { TheBulk().RawNew(); }},
        {"raw_kept", [] { TheBulk().RawKept(); }}},
       {{"256 MiB: raw into new memory / SENDVAR->RECVVAR", 0, 1, kbench::AtLeast(0.9)},
        // The limit: no page clearing at all, which a new variable cannot avoid.
        {"256 MiB: raw into a kept buffer / SENDVAR->RECVVAR (the limit)", 0, 2, {}}},
       11},
  };
  const int rc = kbench::RunComparisons(argc, argv);
  // Closed in the reverse order of their making: a server forked later holds copies of the
  // earlier connections, which end only when it does.
  gBulk.reset();
  gPing[1].reset();
  gPing[0].reset();
  khost::Shutdown();
  return rc;
}
