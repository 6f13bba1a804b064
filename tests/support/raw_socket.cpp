/*
 * Helpers over plain IPv4 sockets. FreePort and RawConnect make sockets, and OpenSockets lists
 * this process's socket descriptors from /proc/self/fd. SocketWith filters that list by the ports
 * that LocalPort and PeerPort read back. RawWrite and RawDrain move bytes over a connected socket.
 */
#include "raw_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace ktest {

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose. LocalPort reads the choice after bind, and closing the socket
  // frees the port again, so another process may take it first.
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
  // The directory stream's own descriptor appears in the listing and is skipped, as are entries
  // starting with a dot.
  const int own = dirfd(dir);
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    struct stat st;
    // fstat keeps only sockets; a descriptor listed but closed since fails fstat and is dropped.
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
    // With peerPort -1, only sockets without an IPv4 peer match, such as listeners; otherwise the
    // peer must equal peerPort. For example, SocketWith(5000, -1) gives a listener on 5000, not a
    // connection accepted on it.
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
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A partial send
    // loops over the rest, and a zero return counts as failure.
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
    // The loop stops after quietMs without data, on a poll error, at end of stream or a recv
    // error, or once limit is reached. The last read can take the total up to 4095 bytes past
    // limit.
    if (poll(&p, 1, quietMs) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

}  // namespace ktest
