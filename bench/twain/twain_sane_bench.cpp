// TWAIN_ACQUIRE of a 300 dpi A4 colour page from SANE's test device (through the module, its wait
// and transfer, and the project's own source manager found beside the module) beside reading the
// same frame with libsane directly into new memory. Both sides start and end the library and open
// the device on every iteration, as an acquisition does. Goal: at least 0.9 times the direct read.
//
// The device is configured privately (SANE_CONFIG_DIR in a temporary folder).
#include <sane/sane.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "kalders_host/host.h"
#include "support/ratio_report.h"

namespace {

namespace fs = std::filesystem;

void BM_TwainAcquire(benchmark::State &state) {
  IDL_VPTR image = khost::NewNamed("image"), info = khost::NewNamed("info");
  for (auto _ : state) {
    khost::CallResult r = khost::CallFunction(
        "TWAIN_ACQUIRE", {image, info}, {{"HIDE_GUI", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)}});
    if (!r.ok || r.value->value.l != 0) {
      state.SkipWithError("TWAIN_ACQUIRE failed");
      if (r.value) khost::Release(r.value);
      break;
    }
    khost::Release(r.value);
  }
  std::vector<IDL_MEMINT> dims = khost::DimsOf(image);
  if (dims.size() == 3) state.SetBytesProcessed(state.iterations() * dims[0] * dims[1] * dims[2]);
}

// keep: one buffer for every frame; otherwise each frame is read into new memory, as a new image
// needs (the module's side makes a new array for every image too).
void SaneDirect(benchmark::State &state, bool keep) {
  std::vector<uint8_t> frame;
  for (auto _ : state) {
    if (!keep) std::vector<uint8_t>().swap(frame);
    SANE_Int version;
    SANE_Handle h = nullptr;
    SANE_Parameters p;
    if (sane_init(&version, nullptr) != SANE_STATUS_GOOD ||
        sane_open("test:0", &h) != SANE_STATUS_GOOD || sane_start(h) != SANE_STATUS_GOOD ||
        sane_get_parameters(h, &p) != SANE_STATUS_GOOD) {
      state.SkipWithError("SANE test device not available");
      break;
    }
    frame.resize(static_cast<size_t>(p.bytes_per_line) * p.lines);
    size_t got = 0;
    SANE_Int n = 0;
    while (got < frame.size() &&
           sane_read(h, frame.data() + got, static_cast<SANE_Int>(frame.size() - got), &n) ==
               SANE_STATUS_GOOD)
      got += static_cast<size_t>(n);
    benchmark::DoNotOptimize(frame.data());
    sane_cancel(h);
    sane_close(h);
    sane_exit();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

BENCHMARK(BM_TwainAcquire)->Unit(benchmark::kMillisecond)->MinTime(2.0);
void BM_SaneDirect(benchmark::State &state) { SaneDirect(state, false); }
void BM_SaneDirectKeptBuffer(benchmark::State &state) { SaneDirect(state, true); }

BENCHMARK(BM_SaneDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SaneDirectKeptBuffer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
  const fs::path config =
      fs::temp_directory_path() / ("kalders_sane_bench_" + std::to_string(getpid()));
  fs::create_directories(config);
  std::ofstream(config / "dll.conf") << "test\n";
  std::ofstream(config / "test.conf")
      << "number_of_devices 1\nmode Color\ndepth 8\nresolution 300\n"
         "test-picture \"Color pattern\"\ngeometry_max 300.0\n"
         "br_x 210.0\nbr_y 297.0\n";
  setenv("SANE_CONFIG_DIR", config.c_str(), 1);
  unsetenv("KALDERS_TWAIN_DSM");
  khost::SetEcho(false);
  if (khost::LoadModule(khost::DefaultModulePath()) != 1) return 1;
  const int rc = kbench::RunWithRatios(
      argc, argv,
      {{"TWAIN_ACQUIRE A4 300 dpi colour / direct libsane read", "BM_TwainAcquire/min_time:2.000",
        "BM_SaneDirect/min_time:2.000", 0.9}});
  khost::Shutdown();
  fs::remove_all(config);
  return rc;
}
