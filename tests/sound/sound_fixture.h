// Fixture of the sound tests: a private sound server for each test (started before the module is
// loaded, so that the module connects to it), the module loaded into the embedded host, and
// helpers to stop, freeze or kill the server and to build sample arrays.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/module_test.h"

namespace sndtest {

// A private server in a temporary folder of its own: a silent null sink (44.1 kHz, 16-bit,
// stereo, no rewinds) as the default sink and its monitor as the default source.
class PrivateServer {
 public:
  // Starts the daemon in a new temporary folder, or in the given one (which may have held a server
  // before: one that still runs there is stopped first); false (with the reason in why) when it
  // cannot.
  bool Start(std::string *why, const std::string &folder = "");
  // Stops the daemon (if still running) and removes the folder.
  void Stop();
  ~PrivateServer() { Stop(); }
  // Points this process's clients at the server.
  void UseFromHere() const;
  pid_t Pid() const;
  const std::string &Address() const { return address_; }
  const std::string &Folder() const { return dir_; }

 private:
  std::string dir_;
  std::string address_;
};

// Whether the daemon's program is installed (the sound tests skip without it).
bool ServerInstalled();

// The module loaded against a private server of the test's own.
class SoundTest : public ktest::ModuleTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  PrivateServer server_;
};

// Seconds of a monotonic clock.
double Now();

// A stereo signal [2, frames] of 16-bit samples: a rising chirp on the left, a falling one on the
// right, every frame different from its neighbours.
std::vector<int16_t> StereoChirp(int frames, int rate);

// The variable's 16-bit elements.
std::vector<int16_t> IntsOf(IDL_VPTR v);

}  // namespace sndtest
