// SOCK_RECVVAR on any bytes arriving over a real connection. The target listens on loopback itself;
// the module connects with SOCK_CONNECT, the target accepts, writes the input and shuts its
// sending side, so that every read past the input ends at once. Up to three variables are read in
// a row (bytes left over by one read are the next one's start), then the entry is closed.
//
// Beyond crashes: every call must give a result (no abort), leave no host temporary or memory
// behind and no descriptor open; a read that fails (-1) must leave the variable exactly as it was;
// a variable received with result 1 must come back unchanged when SOCK_SENDVAR sends it and
// SOCK_RECVVAR reads it again. Headers may announce any size: the receiver takes memory only as
// payload bytes arrive, so an announcement of 2 GiB followed by a few bytes costs a few bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/fuzz_host.h"

namespace {

// Inputs past this are cut: the connection's buffers take them whole, so writing never waits for
// a reader (the target runs on one thread).
constexpr size_t kMaxInput = 16384;
// The listener of this process on 127.0.0.1 (made once; port chosen by the kernel).
int gListener = -1;
int gPort = 0;

void ListenOnce() {
  if (gListener >= 0) return;
  gListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  kfuzz::Require(gListener >= 0, "no socket for the listener");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  kfuzz::Require(bind(gListener, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0, "bind failed");
  kfuzz::Require(listen(gListener, 8) == 0, "listen failed");
  socklen_t length = sizeof a;
  getsockname(gListener, reinterpret_cast<sockaddr *>(&a), &length);
  gPort = ntohs(a.sin_port);
}

// A function result as a 64-bit number (stops the program when the call aborted).
int64_t LongResult(const char *name, const std::vector<IDL_VPTR> &args) {
  khost::CallResult r = khost::CallFunction(name, args);
  kfuzz::Require(r.ok, name);
  const std::vector<double> values = khost::ValuesAsDouble(r.value);
  khost::Release(r.value);
  kfuzz::Require(values.size() == 1, "a socket routine gave no scalar");
  return static_cast<int64_t>(values[0]);
}

// A module connection to the listener and the target's side of it (both -1 when it failed).
struct Connection {
  int64_t index = -1;
  int peer = -1;
};

Connection Connect() {
  Connection c;
  c.index =
      LongResult("SOCK_CONNECT", {khost::Scalar<IDL_ULONG>(IDL_TYP_ULONG, htonl(INADDR_LOOPBACK)),
                                  khost::Scalar<IDL_LONG>(IDL_TYP_LONG, gPort)});
  kfuzz::Require(c.index >= 0, "SOCK_CONNECT to the target's own listener failed");
  c.peer = accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC);
  kfuzz::Require(c.peer >= 0, "accept failed");
  return c;
}

void Close(Connection &c) {
  kfuzz::Require(LongResult("SOCK_CLOSE", {khost::Scalar<IDL_LONG>(
                                              IDL_TYP_LONG, static_cast<IDL_LONG>(c.index))}) == 0,
                 "SOCK_CLOSE of an open connection failed");
  close(c.peer);
}

void WriteAll(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    kfuzz::Require(n > 0, "writing to the module's connection failed");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Everything the module has sent so far (loopback delivers a send before it returns).
std::vector<uint8_t> ReadWaiting(int fd) {
  std::vector<uint8_t> bytes;
  uint8_t piece[4096];
  for (;;) {
    ssize_t n = recv(fd, piece, sizeof piece, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), piece, piece + n);
  }
  return bytes;
}

// The raw content of a variable: type, dimensions and data bytes (a string: its text).
std::vector<uint8_t> Content(IDL_VPTR v) {
  std::vector<uint8_t> out;
  out.push_back(v->type);
  if (v->flags & IDL_V_ARR) {
    const IDL_ARRAY *a = v->value.arr;
    out.push_back(a->n_dim);
    for (int i = 0; i < a->n_dim; ++i) {
      const auto *d = reinterpret_cast<const uint8_t *>(&a->dim[i]);
      out.insert(out.end(), d, d + sizeof a->dim[i]);
    }
    out.insert(out.end(), a->data, a->data + a->arr_len);
  } else if (v->type == IDL_TYP_STRING) {
    const IDL_STRING &s = v->value.str;
    if (s.s) out.insert(out.end(), s.s, s.s + s.slen);
  } else {
    const auto *b = reinterpret_cast<const uint8_t *>(&v->value);
    // The scalar's bytes: the element size of the type.
    static const size_t sizes[16] = {0, 1, 2, 4, 4, 8, 8, 0, 0, 16, 0, 0, 2, 4, 8, 8};
    out.insert(out.end(), b, b + sizes[v->type & 15]);
  }
  return out;
}

// Sends the variable from a new connection and reads it back on the same one: the value must be
// the same.
void RoundTrip(IDL_VPTR received) {
  Connection c = Connect();
  kfuzz::NamedVariable again("AGAIN");
  {
    kfuzz::Require(
        LongResult(
            "SOCK_SENDVAR",
            {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, static_cast<IDL_LONG>(c.index)), received}) == 1,
        "SOCK_SENDVAR of a received variable failed");
    std::vector<uint8_t> sent = ReadWaiting(c.peer);
    WriteAll(c.peer, sent.data(), sent.size());
    shutdown(c.peer, SHUT_WR);
    kfuzz::Require(LongResult("SOCK_RECVVAR", {khost::Scalar<IDL_LONG>(
                                                   IDL_TYP_LONG, static_cast<IDL_LONG>(c.index)),
                                               again.get()}) == 1,
                   "SOCK_RECVVAR of what SOCK_SENDVAR sent failed");
    kfuzz::Require(Content(again.get()) == Content(received),
                   "a variable sent and received again changed");
  }
  Close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  kfuzz::LoadModuleOnce();
  ListenOnce();

  const int descriptors = kfuzz::OpenDescriptors();
  kfuzz::Balance balance;
  {
    Connection c = Connect();
    WriteAll(c.peer, data, size);
    shutdown(c.peer, SHUT_WR);
    kfuzz::NamedVariable variable("V");
    // A value to keep: the first read that fails must leave it.
    IDL_VarCopy(khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 12345), variable.get());
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint8_t> before = Content(variable.get());
      const int64_t r = LongResult(
          "SOCK_RECVVAR",
          {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, static_cast<IDL_LONG>(c.index)), variable.get()});
      kfuzz::Require(r == 1 || r == -1, "SOCK_RECVVAR gave neither 1 nor -1");
      if (r != 1) {
        kfuzz::Require(Content(variable.get()) == before,
                       "a failed SOCK_RECVVAR changed the variable");
        break;
      }
      RoundTrip(variable.get());
    }
    Close(c);
  }
  balance.Check();
  kfuzz::Require(kfuzz::OpenDescriptors() == descriptors, "a descriptor was left open");
  return 0;
}
