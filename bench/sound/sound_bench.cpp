// The sound family on a private server (started here, stopped at the end):
//   - how long SND_PLAY takes to return for 10 s of stereo 16-bit audio (1.7 MiB), beside a
//     plain copy of the same bytes into new memory, which any playback that returns at once must
//     at least make; goal: within 5 x the copy;
//   - the delay from SND_PLAY to the first sample seen on the server's monitor through the
//     module's own capture, read in 2 ms stretches; goal: 50 ms.
// Each figure is measured per iteration with its own clock (manual time).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kalders_host/host.h"
#include "support/ratio_report.h"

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

void BM_SndPlayTenSeconds(benchmark::State &state) {
  for (auto _ : state) {
    double start = Now();
    int id = CallLong("SND_PLAY", {gTenSeconds, L(kRate)});
    double took = Now() - start;
    if (id < 1000) {
      state.SkipWithError("SND_PLAY failed");
      return;
    }
    CallLong("SND_STOP", {L(id)});
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

void BM_PlainCopy(benchmark::State &state) {
  const void *source = gTenSeconds->value.arr->data;
  for (auto _ : state) {
    double start = Now();
    void *copy = malloc(kBytes);
    memcpy(copy, source, kBytes);
    benchmark::DoNotOptimize(copy);
    free(copy);
    state.SetIterationTime(Now() - start);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

bool AnyNonZero(IDL_VPTR v) {
  const int16_t *s = reinterpret_cast<const int16_t *>(v->value.arr->data);
  for (IDL_MEMINT i = 0; i < v->value.arr->n_elts; ++i)
    if (s[i] != 0) return true;
  return false;
}

void BM_FirstSampleDelay(benchmark::State &state) {
  if (CallLong("SND_ACQ_START", {D(2)}) != 0) {
    state.SkipWithError("no capture");
    return;
  }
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
      break;
    }
    state.SetIterationTime(seen);
  }
  CallLong("SND_ACQ_STOP", {});
}

// The delay first: the playbacks of the other two leave the server busy for a while with the data
// of streams already stopped.
BENCHMARK(BM_FirstSampleDelay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_SndPlayTenSeconds)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  khost::SetEcho(false);
  if (StartServer().empty()) {
    printf(
        "bench_sound: skipped, the private sound server did not start (is pulseaudio "
        "installed?)\n");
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

  kbench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double play, copy, delay;
  printf("\n");
  if (reporter.Find("BM_SndPlayTenSeconds/min_time:1.000/manual_time", &play) &&
      reporter.Find("BM_PlainCopy/min_time:1.000/manual_time", &copy))
    printf("SND_PLAY of 10 s stereo 16-bit: %.2f x the plain copy (goal: at most 5)  %s\n",
           play / copy, play / copy <= 5 ? "met" : "NOT met");
  if (reporter.Find("BM_FirstSampleDelay/iterations:20/manual_time", &delay))
    printf("first sample on the monitor after SND_PLAY: %.1f ms (goal: at most 50 ms)  %s\n", delay,
           delay <= 50 ? "met" : "NOT met");
  khost::Shutdown();
  StopServer();
  benchmark::Shutdown();
  return 0;
}
