// TWAIN_ACQUIRE of a 300 dpi A4 colour page from SANE's test device (through the module, its wait
// and transfer, and the project's own source manager found beside the module) beside reading the
// same frame with libsane directly into new memory, in paired rounds (see support/paired_ratio.h).
// Both sides start and end the library and open the device on every call, as an acquisition does.
// Goal: at least 0.9 times the direct read; the direct read into one kept buffer for information.
//
// The device is configured privately (SANE_CONFIG_DIR in a temporary folder).
#include <sane/sane.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "kalders_host/host.h"
#include "support/paired_ratio.h"

namespace {

namespace fs = std::filesystem;

IDL_VPTR gImage = nullptr, gInfo = nullptr;

void TwainAcquire() {
  khost::CallResult r = khost::CallFunction(
      "TWAIN_ACQUIRE", {gImage, gInfo}, {{"HIDE_GUI", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)}});
  if (!r.ok || r.value->value.l != 0) {
    fprintf(stderr, "TWAIN_ACQUIRE failed\n");
    exit(1);
  }
  khost::Release(r.value);
}

// keep: one buffer for every frame; otherwise each frame is read into new memory, as a new image
// needs (the module's side makes a new array for every image too).
void SaneDirect(bool keep) {
  static std::vector<uint8_t> kept;
  std::vector<uint8_t> fresh;
  std::vector<uint8_t> &frame = keep ? kept : fresh;
  SANE_Int version;
  SANE_Handle h = nullptr;
  SANE_Parameters p;
  if (sane_init(&version, nullptr) != SANE_STATUS_GOOD ||
      sane_open("test:0", &h) != SANE_STATUS_GOOD || sane_start(h) != SANE_STATUS_GOOD ||
      sane_get_parameters(h, &p) != SANE_STATUS_GOOD) {
    fprintf(stderr, "SANE test device not available\n");
    exit(1);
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
  gImage = khost::NewNamed("image");
  gInfo = khost::NewNamed("info");
  kbench::Comparisons() = {
      {"TWAIN_ACQUIRE",
       {{"twain", TwainAcquire},
        {"sane_new", [] { SaneDirect(false); }},
        {"sane_kept", [] { SaneDirect(true); }}},
       {{"TWAIN_ACQUIRE A4 300 dpi colour / direct libsane read", 0, 1, kbench::AtLeast(0.9)},
        {"TWAIN_ACQUIRE / direct libsane read into a kept buffer", 0, 2, {}}},
       11},
  };
  const int rc = kbench::RunComparisons(argc, argv);
  khost::Shutdown();
  fs::remove_all(config);
  return rc;
}
