// Fixture of the socket tests: the module loaded in this process, a second process on loopback
// when a test needs one, plain sockets for peers that write exact bytes, and a look at the
// process's open descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/module_test.h"
#include "support/raw_socket.h"

namespace socktest {

// Plain sockets (shared test support): 127.0.0.1, free ports, this process's sockets, raw peers.
using ktest::FreePort;
using ktest::LocalPort;
using ktest::Loopback;
using ktest::OpenSockets;
using ktest::RawConnect;
using ktest::RawDrain;
using ktest::RawWrite;
using ktest::SocketWith;

// Seconds since an arbitrary start, for checking how long a wait lasted.
double Now();

// How a peer's child reaches the module: a fresh load into its host (the usual case), or the copy
// of this process's loaded module that it inherits (no load: quick when many children are made).
enum class PeerModule { kFresh, kInherited };

// A second process. Its body runs in a forked child that loads its own copy of the module into
// its own embedded host (or uses the inherited one); the body's return value is the child's exit
// status (0: all went well). The child ends without running exit handlers. Fork before this
// process opens any socket through the module: the child's fresh load would otherwise close
// inherited copies of them, and an inherited table would hold them.
class Peer {
 public:
  explicit Peer(std::function<int()> body, PeerModule module = PeerModule::kFresh);
  ~Peer();
  // A number to the other side, and waiting for one (-1 when the other side has gone).
  void Tell(int value = 1);
  int Hear();
  // Ends the child at once (SIGKILL): its sockets close as the kernel closes them.
  void Kill();
  // The child's exit status; kills it after `seconds` (the status is then -1).
  int Wait(double seconds = 20);

  // Inside the child: the same channel the other way.
  static void ChildTell(int value = 1);
  static int ChildHear();

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// Inside a child: calls a function of the module and gives its 32-bit result (INT32_MIN when the
// call aborted or gave another type). The result temporary is released.
int ChildLong(const std::string &name, const std::vector<IDL_VPTR> &args,
              const std::vector<khost::Keyword> &keywords = {});

// Inside a child: fails the body with the line number when a condition does not hold.
#define PEER_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      fprintf(stderr, "peer check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                       \
    }                                                                                 \
  } while (0)

inline IDL_VPTR L(IDL_LONG v) { return khost::Scalar<IDL_LONG>(IDL_TYP_LONG, v); }
inline IDL_VPTR UL(IDL_ULONG v) { return khost::Scalar<IDL_ULONG>(IDL_TYP_ULONG, v); }

class SockTest : public ktest::ModuleTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The routines with their usual arguments.
  int CreatePort(int port) { return CallLong("SOCK_CREATEPORT", {L(port)}); }
  // SOCK_CREATEPORT on a port the kernel chooses; *port receives it (read from the new socket).
  int Listen(int *port);
  int Connect(int port, const std::vector<khost::Keyword> &kw = {}) {
    return CallLong("SOCK_CONNECT", {UL(Loopback()), L(port)}, kw);
  }
  int Accept(int index, const std::vector<khost::Keyword> &kw = {}) {
    return CallLong("SOCK_ACCEPT", {L(index)}, kw);
  }
  int Close(int index) { return CallLong("SOCK_CLOSE", {L(index)}); }
  int Send(int index, IDL_VPTR data) { return CallLong("SOCK_SEND", {L(index), data}); }
  int SendVar(int index, IDL_VPTR v) { return CallLong("SOCK_SENDVAR", {L(index), v}); }
  int RecvVar(int index, IDL_VPTR v) { return CallLong("SOCK_RECVVAR", {L(index), v}); }

  // A named variable holding the value of a temporary (calls consume temporaries, not these).
  IDL_VPTR NamedWith(const std::string &name, IDL_VPTR value) {
    IDL_VPTR v = Named(name);
    IDL_VarCopy(value, v);
    return v;
  }

  // A listener on a free port and a connection to it, both through the module in this process.
  struct Pair {
    int port, listener, client, server;
  };
  Pair ConnectedPair();
};

// The raw bytes of a variable's value (a scalar's value, a string's text, an array's data).
std::vector<unsigned char> BytesOf(IDL_VPTR v);

}  // namespace socktest
