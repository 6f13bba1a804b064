// Plain sockets for tests that play the other end of a connection with exact bytes, and a look at
// the sockets this process has open. IPv4 on loopback only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ktest {

// 127.0.0.1 as the routines take and give it: the octets in network order in memory.
uint32_t Loopback();

// A TCP port nobody listens on right now (the kernel's choice, released again). Listeners of the
// module are best made on port 0 instead, which no other process can take first.
int FreePort();

// Sockets this process has open (their descriptor numbers).
std::vector<int> OpenSockets();
// The socket whose local and peer ports are as given (-1: any; a listener has no peer).
int SocketWith(int localPort, int peerPort);
int LocalPort(int fd);

// A plain blocking client socket connected to 127.0.0.1:port; -1 on failure.
int RawConnect(int port);
// Writes every byte; false on failure.
bool RawWrite(int fd, const void *data, size_t bytes);
// Everything that arrives within `quietMs` of silence (at most `limit` bytes).
std::vector<unsigned char> RawDrain(int fd, int quietMs = 100, size_t limit = 1 << 20);

}  // namespace ktest
