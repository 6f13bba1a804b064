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

constexpr unsigned kWatchdogSeconds = 60;  // a test that blocks longer than this is killed

}  // namespace

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  int port = LocalPort(s);
  close(s);
  return port;
}

std::vector<int> OpenSockets() {
  std::vector<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = dirfd(dir);
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    struct stat st;
    if (fd != own && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0 || a.sin_family != AF_INET)
    return -1;
  return ntohs(a.sin_port);
}

static int PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0 || a.sin_family != AF_INET)
    return -1;
  return ntohs(a.sin_port);
}

int SocketWith(int localPort, int peerPort) {
  for (int fd : OpenSockets()) {
    if (localPort >= 0 && LocalPort(fd) != localPort) continue;
    int peer = PeerPort(fd);
    if (peerPort >= 0 ? peer != peerPort : peer >= 0) continue;
    return fd;
  }
  return -1;
}

int RawConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = Loopback();
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool RawWrite(int fd, const void *data, size_t bytes) {
  const char *p = static_cast<const char *>(data);
  while (bytes > 0) {
    ssize_t n = send(fd, p, bytes, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<unsigned char> RawDrain(int fd, int quietMs, size_t limit) {
  std::vector<unsigned char> out;
  unsigned char buffer[4096];
  while (out.size() < limit) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, quietMs) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

/* ---- Peer -------------------------------------------------------------------------------------- */

Peer::Peer(std::function<int()> body) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) abort();
  fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    close(down[1]);
    close(up[0]);
    gChildIn = down[0];
    gChildOut = up[1];
    alarm(kWatchdogSeconds);
    khost::SetEcho(false);
    int status = 100;
    if (khost::LoadModule(khost::DefaultModulePath()) == 1) status = body();
    _exit(status);
  }
  close(down[0]);
  close(up[1]);
  toChild_ = down[1];
  fromChild_ = up[0];
}

Peer::~Peer() {
  if (pid_ > 0) Wait(0);
  if (toChild_ >= 0) close(toChild_);
  if (fromChild_ >= 0) close(fromChild_);
}

static void WriteNumber(int fd, int value) {
  if (write(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) perror("peer tell");
}

static int ReadNumber(int fd) {
  int value;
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
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Peer::ChildTell(int value) { WriteNumber(gChildOut, value); }
int Peer::ChildHear() { return ReadNumber(gChildIn); }

int ChildLong(const std::string &name, const std::vector<IDL_VPTR> &args,
              const std::vector<khost::Keyword> &keywords) {
  khost::CallResult r = khost::CallFunction(name, args, keywords);
  int value = INT32_MIN;
  if (r.ok && r.value && r.value->type == IDL_TYP_LONG && !(r.value->flags & IDL_V_ARR))
    value = r.value->value.l;
  if (!r.ok) fprintf(stderr, "peer: %s aborted: %s\n", name.c_str(), r.error.c_str());
  if (r.value) khost::Release(r.value);
  return value;
}

/* ---- Fixture ----------------------------------------------------------------------------------- */

void SockTest::SetUp() {
  ModuleTest::SetUp();
  alarm(kWatchdogSeconds);
}

void SockTest::TearDown() {
  alarm(0);
  ModuleTest::TearDown();
}

int SockTest::Listen(int *port) {
  const std::vector<int> before = OpenSockets();
  const int index = CreatePort(0);
  *port = -1;
  for (int fd : OpenSockets())
    if (std::find(before.begin(), before.end(), fd) == before.end()) *port = LocalPort(fd);
  EXPECT_GT(*port, 0) << "no new listening socket";
  return index;
}

SockTest::Pair SockTest::ConnectedPair() {
  Pair p;
  p.listener = Listen(&p.port);
  p.client = Connect(p.port);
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
    p = reinterpret_cast<const unsigned char *>(v->value.str.s ? v->value.str.s : "");
    n = static_cast<size_t>(v->value.str.slen);
  } else {
    p = reinterpret_cast<const unsigned char *>(&v->value);
    n = static_cast<size_t>(IDL_TypeSizeFunc(v->type));
  }
  return std::vector<unsigned char>(p, p + n);
}

}  // namespace socktest
