/*
 * Runs a private PulseAudio daemon for each sound test through a shell script and points this
 * process's clients at it through environment variables. The module is set up only afterwards, so
 * it connects to that daemon. SoundTest skips when the daemon program is absent, and always stops
 * the server on teardown.
 */
#include "sound_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace sndtest {
namespace {

std::string ServerScript() {
  // With KALDERS_SOURCE_DIR unset, the script is looked up from the current directory.
  const char *root = getenv("KALDERS_SOURCE_DIR");
  return std::string(root ? root : ".") + "/scripts/sound_server.sh";
}

}  // namespace

bool ServerInstalled() { return system("command -v pulseaudio >/dev/null 2>&1") == 0; }

bool PrivateServer::Start(std::string *why, const std::string &folder) {
  char dir[] = "/tmp/kalders_sound_XXXXXX";
  // mkdtemp fills in the XXXXXX of dir in place; it runs only when no folder was given.
  if (folder.empty() && !mkdtemp(dir)) {
    *why = "no temporary folder";
    return false;
  }
  dir_ = folder.empty() ? dir : folder;
  std::string command = "bash '" + ServerScript() + "' start '" + dir_ + "' 2>&1";
  FILE *out = popen(command.c_str(), "r");
  std::string text;
  char line[512];
  while (out && fgets(line, sizeof line, out)) text += line;
  int status = out ? pclose(out) : -1;
  // Success needs both a zero exit status and output starting with "unix:"; a failed popen counts
  // as status -1.
  if (status != 0 || text.compare(0, 5, "unix:") != 0) {
    *why = "the private sound server did not start: " + text;
    return false;
  }
  // Only the first line of the script's output becomes the server address.
  address_ = text.substr(0, text.find('\n'));
  return true;
}

void PrivateServer::Stop() {
  if (dir_.empty()) return;
  std::string command = "bash '" + ServerScript() + "' stop '" + dir_ + "'";
  if (system(command.c_str()) != 0)
    fprintf(stderr, "could not stop the server in %s\n", dir_.c_str());
  // Clearing dir_ makes any later Stop, including the destructor's, return at once.
  dir_.clear();
}

void PrivateServer::UseFromHere() const {
  setenv("PULSE_SERVER", address_.c_str(), 1);
  setenv("PULSE_COOKIE", (dir_ + "/cookie").c_str(), 1);
}

pid_t PrivateServer::Pid() const {
  std::ifstream in(dir_ + "/daemon.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

void SoundTest::SetUp() {
  if (!ServerInstalled()) GTEST_SKIP() << "pulseaudio is not installed: no server to play on";
  std::string why;
  ASSERT_TRUE(server_.Start(&why)) << why;
  // This must come before ModuleTest::SetUp so the module finds PULSE_SERVER and PULSE_COOKIE
  // already set.
  server_.UseFromHere();
  ModuleTest::SetUp();
  ASSERT_NE(khost::FindRoutine("SND_PLAY", true), nullptr) << "the sound family did not load";
}

void SoundTest::TearDown() {
  if (!IsSkipped()) ModuleTest::TearDown();
  server_.Stop();
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

std::vector<int16_t> StereoChirp(int frames, int rate) {
  std::vector<int16_t> samples(2 * static_cast<size_t>(frames));
  const double pi = 3.14159265358979323846;
  for (int i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    // 200 Hz rising to 5 kHz over a second on the left; 6 kHz falling on the right.
    samples[2 * i] =
        static_cast<int16_t>(std::lround(12000 * std::sin(2 * pi * (200 * t + 2400 * t * t))));
    samples[2 * i + 1] =
        static_cast<int16_t>(std::lround(-9000 * std::sin(2 * pi * (6000 * t - 2000 * t * t)) + 7));
  }
  return samples;
}

std::vector<int16_t> IntsOf(IDL_VPTR v) {
  std::vector<int16_t> out;
  // Anything but a 16-bit integer array gives an empty vector.
  if (v->type != IDL_TYP_INT || !(v->flags & IDL_V_ARR)) return out;
  const int16_t *data = reinterpret_cast<const int16_t *>(v->value.arr->data);
  out.assign(data, data + v->value.arr->n_elts);
  return out;
}

}  // namespace sndtest
