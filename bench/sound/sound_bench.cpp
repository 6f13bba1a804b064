// The sound family on a private server (started here, stopped at the end):
//   - how long SND_PLAY takes to return for 10 s of stereo 16-bit audio (1.7 MiB), beside a
//     plain copy of the same bytes into new memory, which any playback that returns at once must
//     at least make, in paired rounds (see support/paired_ratio.h); goal: within 5 x the copy (a
//     ratio copy time / SND_PLAY time of at least 0.2);
//   - the delay from SND_PLAY to the first sample seen on the server's monitor through the
//     module's own capture, read in 2 ms stretches; goal: 50 ms (the median of 20 delays).
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kalders_host/host.h"
#include "support/paired_ratio.h"

namespace {

constexpr int kRate = 44100;
constexpr int kFrames = 10 * kRate;
constexpr size_t kBytes = size_t{kFrames} * 4;

std::string gServerDir;
IDL_VPTR gTenSeconds = nullptr;  // named: [2, 441000] INT
IDL_VPTR gBurst = nullptr;       // named: [2, 4410] INT, loud from its first sample on
IDL_VPTR gRate = nullptr;
IDL_VPTR gSamples = nullptr;

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

IDL_VPTR L(IDL_LONG v) { return khost::Scalar<IDL_LONG>(IDL_TYP_LONG, v); }
IDL_VPTR D(double v) { return khost::Scalar<double>(IDL_TYP_DOUBLE, v); }

int CallLong(const std::string &name, const std::vector<IDL_VPTR> &args) {
  khost::CallResult r = khost::CallFunction(name, args);
  int value = r.ok && r.value ? r.value->value.l : INT32_MIN;
  if (r.value) khost::Release(r.value);
  return value;
}

IDL_VPTR NamedArray(const char *name, const std::vector<int16_t> &samples) {
  IDL_VPTR v = khost::NewNamed(name);
  IDL_VarCopy(
      khost::ArrayOf(IDL_TYP_INT, {2, static_cast<IDL_MEMINT>(samples.size() / 2)}, samples.data()),
      v);
  return v;
}

std::string StartServer() {
  char dir[] = "/tmp/kalders_sound_bench_XXXXXX";
  if (!mkdtemp(dir)) return "";
  gServerDir = dir;
  std::string command =
      std::string("bash '") + KALDERS_SOURCE_ROOT + "/scripts/sound_server.sh' start '" + dir + "'";
  FILE *out = popen(command.c_str(), "r");
  char line[512] = "";
  if (!out || !fgets(line, sizeof line, out)) line[0] = 0;
  if (out) pclose(out);
  std::string address = line;
  address = address.substr(0, address.find('\n'));
  if (address.compare(0, 5, "unix:") != 0) return "";
  setenv("PULSE_SERVER", address.c_str(), 1);
  setenv("PULSE_COOKIE", (gServerDir + "/cookie").c_str(), 1);
  return address;
}

void StopServer() {
  if (gServerDir.empty()) return;
  std::string command = std::string("bash '") + KALDERS_SOURCE_ROOT +
                        "/scripts/sound_server.sh' stop '" + gServerDir + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not stop the server\n");
}

// One SND_PLAY of the ten seconds; the playback is stopped after the clock, before the next.
int gPlaying = 0;
void SndPlayTenSeconds() {
  gPlaying = CallLong("SND_PLAY", {gTenSeconds, L(kRate)});
  if (gPlaying < 1000) {
    fprintf(stderr, "SND_PLAY failed\n");
    exit(1);
  }
}
void StopPlaying() { CallLong("SND_STOP", {L(gPlaying)}); }

void PlainCopy() {
  void *copy = malloc(kBytes);
  memcpy(copy, gTenSeconds->value.arr->data, kBytes);
  benchmark::DoNotOptimize(copy);
  free(copy);
}

constexpr const char *kDelayLabel = "first sample on the monitor after SND_PLAY, ms";
constexpr const char *kPlayLabel = "SND_PLAY of 10 s stereo 16-bit / plain copy (<= 5 x the copy)";

bool AnyNonZero(IDL_VPTR v) {
  const int16_t *s = reinterpret_cast<const int16_t *>(v->value.arr->data);
  for (IDL_MEMINT i = 0; i < v->value.arr->n_elts; ++i)
    if (s[i] != 0) return true;
  return false;
}

void BM_FirstSampleDelay(benchmark::State &state) {
  if (CallLong("SND_ACQ_START", {D(2)}) != 0) {
    state.SkipWithError("no capture");
    kbench::AddMissing(kDelayLabel, kbench::AtMost(50), "failed");
    return;
  }
  std::vector<double> delays;
  for (auto _ : state) {
    // Read until a stretch had to be waited for: the ring holds nothing older than now.
    for (int i = 0; i < 2000; ++i) {
      double t = Now();
      if (CallLong("SND_ACQ_DATA", {D(0.002), gRate, gSamples}) != 0) break;
      if (Now() - t > 0.001 && !AnyNonZero(gSamples)) break;
    }
    double start = Now();
    int id = CallLong("SND_PLAY", {gBurst, L(kRate)});
    double seen = -1;
    while (Now() - start < 2) {
      if (CallLong("SND_ACQ_DATA", {D(0.002), gRate, gSamples}) != 0) break;
      if (AnyNonZero(gSamples)) {
        seen = Now() - start;
        break;
      }
    }
    CallLong("SND_STOP", {L(id)});
    if (seen < 0) {
      state.SkipWithError("the burst never reached the monitor");
      delays.clear();
      break;
    }
    state.SetIterationTime(seen);
    delays.push_back(seen * 1e3);
  }
  CallLong("SND_ACQ_STOP", {});
  kbench::AddFigure(kDelayLabel, delays, kbench::AtMost(50));
}

// The delay first: the playbacks of the other two leave the server busy for a while with the data
// of streams already stopped.
// (Registered here, it runs before the comparison.)
BENCHMARK(BM_FirstSampleDelay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

int main(int argc, char **argv) {
  khost::SetEcho(false);
  if (StartServer().empty()) {
    printf(
        "bench_sound: skipped, the private sound server did not start (is pulseaudio "
        "installed?)\n");
    kbench::AddMissing(kDelayLabel, kbench::AtMost(50), "skipped");
    kbench::AddMissing(kPlayLabel, kbench::AtLeast(0.2), "skipped");
    kbench::PrintFigures();
    StopServer();
    return 0;
  }
  if (khost::LoadModule(khost::DefaultModulePath()) != 1 || !khost::FindRoutine("SND_PLAY", true)) {
    printf("bench_sound: the sound family did not load: %s\n", khost::TakeOutput().c_str());
    StopServer();
    return 1;
  }
  std::vector<int16_t> samples(2 * size_t{kFrames});
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(i * 37 % 20000 - 10000);
  gTenSeconds = NamedArray("TEN_SECONDS", samples);
  std::vector<int16_t> burst(2 * 4410, 12000);
  gBurst = NamedArray("BURST", burst);
  gRate = khost::NewNamed("RATE");
  gSamples = khost::NewNamed("SAMPLES");

  kbench::Comparisons() = {
      {"SndPlayTenSeconds",
       {{"snd_play", SndPlayTenSeconds, StopPlaying}, {"copy", PlainCopy}},
       {{kPlayLabel, 0, 1, kbench::AtLeast(0.2)}},
       31,
       0.03},
  };
  const int rc = kbench::RunComparisons(argc, argv);
  khost::Shutdown();
  StopServer();
  return rc;
}
