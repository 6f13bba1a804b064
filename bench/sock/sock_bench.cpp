// The socket family between two processes on loopback, beside plain sockets doing the same work in
// the same harness:
//   - a 256 MiB int32 array: SOCK_SENDVAR in one process, SOCK_RECVVAR in this one, against a plain
//     send of the same bytes received with plain recv calls;
//   - a double scalar bounced back and forth (SENDVAR/RECVVAR on both sides, 60 bytes each way)
//     against a plain 60-byte ping-pong, with and without NODELAY on both ends.
// The second process is forked at start and loads its own copy of the module into its own
// embedded host; for each benchmark it connects to this process and serves until the connection
// closes. Times are wall-clock per transfer (request to last byte) or per round trip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kalders_host/host.h"
#include "support/ratio_report.h"

namespace {

constexpr IDL_MEMINT kBulkBytes = IDL_MEMINT{256} << 20;
constexpr size_t kPingBytes = 60;  // a double scalar on the wire: 52 header bytes and 8 of value

enum Kind : char { kModuleBulk, kRawBulk, kModulePing, kRawPing, kQuit };

// What the serving process is asked to do next.
struct Command {
  Kind kind;
  int port;
  int noDelay;
};

int gToServer = -1;    // commands
int gFromServer = -1;  // one byte when a connection is done with

/* ---- Small helpers over the host and plain sockets ---------------------------------------------- */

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

// A free port for a module listener: the kernel's choice, released again.
int FreePort() {
  int port;
  close(RawListen(&port));
  return port;
}

/* ---- The serving process ------------------------------------------------------------------------ */

// The data to send is ready before the connection is made, so that no transfer waits for it.
void Serve(const Command &c) {
  if (c.kind == kModuleBulk || c.kind == kModulePing) {
    IDL_VPTR v = khost::NewNamed("V");
    IDL_VPTR big = khost::NewNamed("BIG");
    if (c.kind == kModuleBulk) {
      IDL_VarCopy(khost::ArrayOf(IDL_TYP_LONG, {kBulkBytes / 4}, nullptr), big);
      memset(big->value.arr->data, 0x5A, static_cast<size_t>(kBulkBytes));
    }
    const int s = CallLong("SOCK_CONNECT", {khost::Scalar<IDL_ULONG>(IDL_TYP_ULONG, Loopback()), L(c.port)},
                           {{"NODELAY", L(c.noDelay)}});
    if (s < 0) abort();
    // Each request (a scalar) is answered: the big array, or the scalar itself.
    while (CallLong("SOCK_RECVVAR", {L(s), v}) == 1)
      if (CallLong("SOCK_SENDVAR", {L(s), c.kind == kModuleBulk ? big : v}) != 1) break;
    CallLong("SOCK_CLOSE", {L(s)});
    khost::DeleteNamed(v);
    khost::DeleteNamed(big);
  } else {
    const size_t bytes = static_cast<size_t>(kBulkBytes);
    char *big = c.kind == kRawBulk ? MapLarge(bytes) : nullptr;
    if (big) memset(big, 0x5A, bytes);
    const int s = RawConnect(c.port);
    SetNoDelay(s, c.noDelay);
    if (c.kind == kRawBulk) {
      char request;
      while (ReceiveAll(s, &request, 1))
        if (!SendAll(s, big, bytes)) break;
      munmap(big, bytes);
    } else {
      char message[kPingBytes];
      while (ReceiveAll(s, message, sizeof message))
        if (!SendAll(s, message, sizeof message)) break;
    }
    close(s);
  }
}

[[noreturn]] void ServerMain(int commands, int done) {
  khost::SetEcho(false);
  if (khost::LoadModule(khost::DefaultModulePath()) != 1) _exit(2);
  Command c;
  while (read(commands, &c, sizeof c) == static_cast<ssize_t>(sizeof c) && c.kind != kQuit) {
    Serve(c);
    char ok = 1;
    if (write(done, &ok, 1) != 1) break;
  }
  _exit(0);
}

void Ask(Kind kind, int port, int noDelay) {
  Command c = {kind, port, noDelay};
  if (write(gToServer, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) abort();
}

void AwaitServer() {
  char ok;
  if (read(gFromServer, &ok, 1) != 1) abort();
}

/* ---- This process's side ------------------------------------------------------------------------ */

// A module connection: this process listens and accepts, the server connects.
int ModuleConnection(Kind kind, int noDelay) {
  const int port = FreePort();
  const int listener = CallLong("SOCK_CREATEPORT", {L(port)});
  if (listener < 0) abort();
  Ask(kind, port, noDelay);
  const int s = CallLong("SOCK_ACCEPT", {L(listener)}, {{"NODELAY", L(noDelay)}});
  CallLong("SOCK_CLOSE", {L(listener)});
  if (s < 0) abort();
  return s;
}

void EndModuleConnection(int s) {
  CallLong("SOCK_CLOSE", {L(s)});
  AwaitServer();
}

int RawConnection(Kind kind, int noDelay) {
  int port;
  const int listener = RawListen(&port);
  Ask(kind, port, noDelay);
  const int s = accept(listener, nullptr, nullptr);
  close(listener);
  if (s < 0) abort();
  SetNoDelay(s, noDelay);
  return s;
}

void EndRawConnection(int s) {
  close(s);
  AwaitServer();
}

void BM_SendVarRecvVar256MiB(benchmark::State &state) {
  const int s = ModuleConnection(kModuleBulk, 0);
  IDL_VPTR request = khost::NewNamed("REQUEST");
  IDL_VPTR got = khost::NewNamed("GOT");
  IDL_VarCopy(L(1), request);
  for (auto _ : state) {
    if (CallLong("SOCK_SENDVAR", {L(s), request}) != 1 || CallLong("SOCK_RECVVAR", {L(s), got}) != 1) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  if (got->type != IDL_TYP_LONG || !(got->flags & IDL_V_ARR) || got->value.arr->arr_len != kBulkBytes ||
      got->value.arr->data[kBulkBytes - 1] != 0x5A)
    state.SkipWithError("wrong variable received");
  khost::DeleteNamed(request);
  khost::DeleteNamed(got);
  EndModuleConnection(s);
  state.SetBytesProcessed(state.iterations() * kBulkBytes);
}

// The plain reference: one request byte, then the same 256 MiB received into one buffer that is
// kept from transfer to transfer (its pages are in place after the first).
void BM_RawSendRecv256MiB(benchmark::State &state) {
  const int s = RawConnection(kRawBulk, 0);
  const size_t bytes = static_cast<size_t>(kBulkBytes);
  char *buffer = MapLarge(bytes);
  memset(buffer, 0, bytes);
  for (auto _ : state) {
    char request = 1;
    if (!SendAll(s, &request, 1) || !ReceiveAll(s, buffer, bytes)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  munmap(buffer, bytes);
  EndRawConnection(s);
  state.SetBytesProcessed(state.iterations() * kBulkBytes);
}

// The same, receiving each transfer into new memory as a receiver of a new variable must: an
// anonymous mapping, advised for huge pages as the host does for large arrays.
void BM_RawSendRecv256MiBNewMemory(benchmark::State &state) {
  const int s = RawConnection(kRawBulk, 0);
  for (auto _ : state) {
    char *buffer = MapLarge(static_cast<size_t>(kBulkBytes));
    char request = 1;
    bool ok = SendAll(s, &request, 1) && ReceiveAll(s, buffer, static_cast<size_t>(kBulkBytes));
    munmap(buffer, static_cast<size_t>(kBulkBytes));
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  EndRawConnection(s);
  state.SetBytesProcessed(state.iterations() * kBulkBytes);
}

void BM_ScalarPingPong(benchmark::State &state) {
  const int noDelay = static_cast<int>(state.range(0));
  const int s = ModuleConnection(kModulePing, noDelay);
  IDL_VPTR ball = khost::NewNamed("BALL");
  IDL_VarCopy(khost::Scalar<double>(IDL_TYP_DOUBLE, 2.5), ball);
  for (auto _ : state) {
    if (CallLong("SOCK_SENDVAR", {L(s), ball}) != 1 || CallLong("SOCK_RECVVAR", {L(s), ball}) != 1) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  if (ball->type != IDL_TYP_DOUBLE || ball->value.d != 2.5) state.SkipWithError("wrong value");
  khost::DeleteNamed(ball);
  EndModuleConnection(s);
}

void BM_RawPingPong60(benchmark::State &state) {
  const int noDelay = static_cast<int>(state.range(0));
  const int s = RawConnection(kRawPing, noDelay);
  char message[kPingBytes] = {1};
  for (auto _ : state) {
    if (!SendAll(s, message, sizeof message) || !ReceiveAll(s, message, sizeof message)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  EndRawConnection(s);
}

BENCHMARK(BM_RawSendRecv256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawSendRecv256MiBNewMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SendVarRecvVar256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawPingPong60)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ScalarPingPong)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
  int commands[2], done[2];
  if (pipe(commands) != 0 || pipe(done) != 0) return 1;
  fflush(nullptr);
  const pid_t server = fork();
  if (server < 0) return 1;
  if (server == 0) {
    close(commands[1]);
    close(done[0]);
    ServerMain(commands[0], done[1]);
  }
  close(commands[0]);
  close(done[1]);
  gToServer = commands[1];
  gFromServer = done[0];
  khost::SetEcho(false);
  if (khost::LoadModule(khost::DefaultModulePath()) != 1) return 1;

  const std::string bulk = "/min_time:2.000/real_time";
  const std::string ping = "/min_time:1.000/real_time";
  int status = kbench::RunWithRatios(
      argc, argv,
      {{"SENDVAR->RECVVAR 256 MiB / raw into a kept buffer", "BM_SendVarRecvVar256MiB" + bulk,
        "BM_RawSendRecv256MiB" + bulk, 0.9},
       {"SENDVAR->RECVVAR 256 MiB / raw into new memory", "BM_SendVarRecvVar256MiB" + bulk,
        "BM_RawSendRecv256MiBNewMemory" + bulk, 0.9},
       {"scalar round trip, no NODELAY: raw 60 B / SENDVAR (>= 0.83)", "BM_ScalarPingPong/0" + ping,
        "BM_RawPingPong60/0" + ping, 1 / 1.2},
       {"scalar round trip, NODELAY: raw 60 B / SENDVAR (>= 0.83)", "BM_ScalarPingPong/1" + ping,
        "BM_RawPingPong60/1" + ping, 1 / 1.2}});

  Ask(kQuit, 0, 0);
  int exitStatus;
  waitpid(server, &exitStatus, 0);
  khost::Shutdown();
  return status;
}
