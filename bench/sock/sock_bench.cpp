// The socket family between two processes on loopback, beside plain sockets doing the same work in
// the same harness:
//   - a 256 MiB int32 array: SOCK_SENDVAR in a second process, SOCK_RECVVAR in this one, against
//     a plain send of the same bytes received with plain recv calls (into a buffer kept from one
//     transfer to the next, and into new memory each time, as a new variable needs);
//   - a double scalar bounced back and forth (SENDVAR/RECVVAR on both sides, 60 bytes each way)
//     against a plain 60-byte ping-pong, with and without NODELAY on both ends.
// Module and plain transfers alternate within one benchmark (their order swapped every
// iteration), so that a change in the machine's load during the run weighs on both alike. Each
// serving process is forked for its connection and serves until the connection closes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kalders_host/host.h"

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

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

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

/* ---- Interleaved measurement -------------------------------------------------------------------
 */

struct Contender {
  std::string name;
  std::function<bool()> once;  // one transfer or round trip; false on failure
  double seconds = 0;
};

// Mean seconds per operation of each contender in the last run of each benchmark.
std::map<std::string, std::map<std::string, double>> gMeans;

// Runs one operation of each contender per iteration, rotating their order, and reports each mean
// (microseconds) as a counter. The iteration's time is the sum of all.
void RunInterleaved(benchmark::State &state, const std::string &key,
                    std::vector<Contender> contenders) {
  int64_t round = 0;
  for (auto _ : state) {
    double total = 0;
    for (size_t k = 0; k < contenders.size(); ++k) {
      Contender &c = contenders[(k + static_cast<size_t>(round)) % contenders.size()];
      const double start = Now();
      if (!c.once()) {
        state.SkipWithError((c.name + " failed").c_str());
        return;
      }
      const double took = Now() - start;
      c.seconds += took;
      total += took;
    }
    state.SetIterationTime(total);
    ++round;
  }
  auto &means = gMeans[key];
  for (const Contender &c : contenders) {
    means[c.name] = c.seconds / static_cast<double>(round);
    state.counters[c.name + "_us"] = means[c.name] * 1e6;
  }
}

void BM_Transfer256MiB(benchmark::State &state) {
  const ModuleEnd m = ModuleConnection(kModuleBulk, 0);
  const RawEnd r = RawConnection(kRawBulk, 0);
  IDL_VPTR request = khost::NewNamed("REQUEST");
  IDL_VPTR got = khost::NewNamed("GOT");
  IDL_VarCopy(L(1), request);
  char *kept = MapLarge(kBulkBytes);
  memset(kept, 0, kBulkBytes);
  const char ask = 1;
  RunInterleaved(
      state, "bulk",
      {{"sendvar",
        [&] {
          return CallLong("SOCK_SENDVAR", {L(m.index), request}) == 1 &&
                 CallLong("SOCK_RECVVAR", {L(m.index), got}) == 1 &&
                 got->value.arr->data[kBulkBytes - 1] == 0x5A;
        }},
       {"raw_kept", [&] { return SendAll(r.fd, &ask, 1) && ReceiveAll(r.fd, kept, kBulkBytes); }},
       {"raw_new", [&] {
          char *fresh = MapLarge(kBulkBytes);
          bool ok = SendAll(r.fd, &ask, 1) && ReceiveAll(r.fd, fresh, kBulkBytes);
          munmap(fresh, kBulkBytes);
          return ok;
        }}});
  munmap(kept, kBulkBytes);
  khost::DeleteNamed(request);
  khost::DeleteNamed(got);
  Finish(m, r);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(3 * kBulkBytes));
}

void BM_ScalarRoundTrip(benchmark::State &state) {
  const int noDelay = static_cast<int>(state.range(0));
  const ModuleEnd m = ModuleConnection(kModulePing, noDelay);
  const RawEnd r = RawConnection(kRawPing, noDelay);
  IDL_VPTR ball = khost::NewNamed("BALL");
  IDL_VarCopy(khost::Scalar<double>(IDL_TYP_DOUBLE, 2.5), ball);
  char message[kPingBytes] = {1};
  RunInterleaved(state, "ping" + std::to_string(noDelay),
                 {{"sendvar",
                   [&] {
                     return CallLong("SOCK_SENDVAR", {L(m.index), ball}) == 1 &&
                            CallLong("SOCK_RECVVAR", {L(m.index), ball}) == 1 &&
                            ball->value.d == 2.5;
                   }},
                  {"raw60", [&] {
                     return SendAll(r.fd, message, sizeof message) &&
                            ReceiveAll(r.fd, message, sizeof message);
                   }}});
  khost::DeleteNamed(ball);
  Finish(m, r);
}

BENCHMARK(BM_Transfer256MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(4.0);
BENCHMARK(BM_ScalarRoundTrip)
    ->ArgName("nodelay")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(2.0);

struct Ratio {
  const char *label;
  std::string key, measured, reference;
  double goal;  // reference time / measured time must reach this (0: for information)
};

}  // namespace

int main(int argc, char **argv) {
  khost::SetEcho(false);
  if (khost::LoadModule(khost::DefaultModulePath()) != 1) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();

  const Ratio ratios[] = {
      {"256 MiB: raw into a kept buffer / SENDVAR->RECVVAR", "bulk", "sendvar", "raw_kept", 0.9},
      // Informational: new memory costs the page clearing a new variable also pays, and its time
      // varies with how readily the kernel finds huge pages.
      {"256 MiB: raw into new memory / SENDVAR->RECVVAR", "bulk", "sendvar", "raw_new", 0},
      {"scalar round trip: raw 60 B / SENDVAR+RECVVAR", "ping0", "sendvar", "raw60", 1 / 1.2},
      {"scalar round trip, NODELAY: raw 60 B / SENDVAR+RECVVAR", "ping1", "sendvar", "raw60",
       1 / 1.2},
  };
  printf("\n%-58s %10s %8s\n", "ratio (reference time / module time)", "measured", "goal");
  for (const Ratio &r : ratios) {
    auto found = gMeans.find(r.key);
    if (found == gMeans.end()) {
      printf("%-58s %10s\n", r.label, "not run");
      continue;
    }
    const double ratio = found->second[r.reference] / found->second[r.measured];
    if (r.goal <= 0)
      printf("%-58s %10.3f %8s\n", r.label, ratio, "-");
    else
      printf("%-58s %10.3f %8.3f  %s\n", r.label, ratio, r.goal,
             ratio >= r.goal ? "met" : "NOT met");
  }
  benchmark::Shutdown();
  khost::Shutdown();
  return 0;
}
