/*
 * Runs a test's second process as a forked child, linked to the parent by two pipes, one each way,
 * that carry single ints. The child's pipe ends sit in file-level globals so the static Child
 * calls can reach them. A SIGALRM watchdog bounds both the child and each fixture test. The
 * fixture finds a new listener's port by comparing the process's open sockets before and after
 * creating it, and builds a connected pair by listening, connecting, then accepting.
 */
#include "sock_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace socktest {

namespace {

// The child's ends of the channel, set in the child only.
int gChildIn = -1;
int gChildOut = -1;

// A test (or child) that blocks longer than this is killed: 60 seconds, or
// $KALDERS_WATCHDOG_SECONDS for runs that are much slower than usual (under valgrind).
unsigned WatchdogSeconds() {
  const char *text = getenv("KALDERS_WATCHDOG_SECONDS");
  // A missing, non-numeric or non-positive value falls back to 60; for example "300" gives 300.
  const long seconds = text ? atol(text) : 0;
  return seconds > 0 ? static_cast<unsigned>(seconds) : 60;
}

}  // namespace

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

/* ---- Peer --------------------------------------------------------------------------------------
 */

Peer::Peer(std::function<int()> body, PeerModule module) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) abort();
  // Flushing stdio before the fork keeps buffered output from being written twice, once by each
  // process.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    close(down[1]);
    close(up[0]);
    gChildIn = down[0];
    gChildOut = up[1];
    alarm(WatchdogSeconds());
    khost::SetEcho(false);
    // The status stays 100 when a fresh module load does not return 1, so the body never runs.
    int status = 100;
    if (module == PeerModule::kInherited || khost::LoadModule(khost::DefaultModulePath()) == 1)
      status = body();
    // _exit skips exit handlers and the stdio flush in the child.
    _exit(status);
  }
  close(down[0]);
  close(up[1]);
  toChild_ = down[1];
  fromChild_ = up[0];
}

Peer::~Peer() {
  // Waiting zero seconds kills and reaps a child that is still running.
  if (pid_ > 0) Wait(0);
  if (toChild_ >= 0) close(toChild_);
  if (fromChild_ >= 0) close(fromChild_);
}

static void WriteNumber(int fd, int value) {
  if (write(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) perror("peer tell");
}

static int ReadNumber(int fd) {
  int value;
  // A short read or end of pipe gives -1, which is how a vanished peer shows.
  return read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? value : -1;
}

void Peer::Tell(int value) { WriteNumber(toChild_, value); }
int Peer::Hear() { return ReadNumber(fromChild_); }

void Peer::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
}

int Peer::Wait(double seconds) {
  if (pid_ <= 0) return -1;
  const double end = Now() + seconds;
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Now() < end) usleep(5000);
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  // A child ended by a signal, as after Kill, reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Peer::ChildTell(int value) { WriteNumber(gChildOut, value); }
int Peer::ChildHear() { return ReadNumber(gChildIn); }

int ChildLong(const std::string &name, const std::vector<IDL_VPTR> &args,
              const std::vector<khost::Keyword> &keywords) {
  khost::CallResult r = khost::CallFunction(name, args, keywords);
  // INT32_MIN stays when the call aborted or its result is not a scalar LONG.
  int value = INT32_MIN;
  if (r.ok && r.value && r.value->type == IDL_TYP_LONG && !(r.value->flags & IDL_V_ARR))
    value = r.value->value.l;
  if (!r.ok) fprintf(stderr, "peer: %s aborted: %s\n", name.c_str(), r.error.c_str());
  if (r.value) khost::Release(r.value);
  return value;
}

/* ---- Fixture -----------------------------------------------------------------------------------
 */

void SockTest::SetUp() {
  ModuleTest::SetUp();
  alarm(WatchdogSeconds());
}

void SockTest::TearDown() {
  alarm(0);
  ModuleTest::TearDown();
}

int SockTest::Listen(int *port) {
  const std::vector<int> before = OpenSockets();
  const int index = CreatePort(0);
  *port = -1;
  // Port 0 lets the kernel choose, so the new socket is found as the one absent from the earlier
  // list; if several are new, the last one's port wins.
  for (int fd : OpenSockets())
    if (std::find(before.begin(), before.end(), fd) == before.end()) *port = LocalPort(fd);
  EXPECT_GT(*port, 0) << "no new listening socket";
  return index;
}

SockTest::Pair SockTest::ConnectedPair() {
  Pair p;
  p.listener = Listen(&p.port);
  p.client = Connect(p.port);
  // Connect comes before Accept so a connection is already queued on the listener.
  p.server = Accept(p.listener);
  EXPECT_GE(p.listener, 0);
  EXPECT_GE(p.client, 0);
  EXPECT_GE(p.server, 0);
  return p;
}

std::vector<unsigned char> BytesOf(IDL_VPTR v) {
  const unsigned char *p;
  size_t n;
  if (v->flags & IDL_V_ARR) {
    p = v->value.arr->data;
    n = static_cast<size_t>(v->value.arr->arr_len);
  } else if (v->type == IDL_TYP_STRING) {
    // A null string pointer is read as empty text.
    p = reinterpret_cast<const unsigned char *>(v->value.str.s ? v->value.str.s : "");
    n = static_cast<size_t>(v->value.str.slen);
  } else {
    // A scalar's bytes are read from the value union, as many as its type's size.
    p = reinterpret_cast<const unsigned char *>(&v->value);
    n = static_cast<size_t>(IDL_TypeSizeFunc(v->type));
  }
  return std::vector<unsigned char>(p, p + n);
}

}  // namespace socktest
