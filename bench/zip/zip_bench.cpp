// The ZIP family against the command-line tools, on the same files in the same run: 200 files of
// 256 KiB, half text-like, half random bytes.
//
//   ZIPCOMPRESS at level 5    vs `zip -q -5 archive files...`        goal >= 1.0
//   ZIPEXTRACT of that archive vs `unzip -q -o archive -d folder`    goal >= 1.0
//
// Each pair is timed twice: by wall-clock time, and by processor time (this process for the
// routine, the child process for the tool), which a busy shared machine disturbs less. The ratio
// is reference time / routine time, above 1 meaning the routine is faster.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kalders_host/host.h"
#include "support/ratio_report.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr size_t kFileBytes = 256 * 1024;

struct Setup {
  std::string dir;
  std::vector<std::string> files;  // relative to dir
};
Setup *gSetup = nullptr;

// Text-like content: words of a small vocabulary in lines, compressible as prose is.
std::string TextLike(std::mt19937 &random) {
  static const char *words[] = {"archive", "entry",  "folder", "the",   "of",     "data",
                                "name",    "module", "host",   "value", "stream", "and",
                                "byte",    "level",  "file",   "zip",   "list",   "extract"};
  std::string text;
  while (text.size() < kFileBytes) {
    text += words[random() % std::size(words)];
    text += random() % 12 == 0 ? '\n' : ' ';
  }
  text.resize(kFileBytes);
  return text;
}

std::string Random(std::mt19937 &random) {
  std::string bytes(kFileBytes, '\0');
  for (char &c : bytes) c = static_cast<char>(random());
  return bytes;
}

void MakeSetup() {
  char pattern[] = "/tmp/kalders_zip_bench_XXXXXX";
  if (!mkdtemp(pattern)) abort();
  gSetup = new Setup{pattern, {}};
  fs::current_path(gSetup->dir);
  std::mt19937 random(7);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "in/f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt");
    fs::create_directories("in");
    FILE *f = fopen(name.c_str(), "wb");
    const std::string content = i % 2 ? Random(random) : TextLike(random);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    gSetup->files.push_back(name);
  }
}

double Seconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A measured span: wall time, and processor time of this process or of a child.
struct Span {
  double wall0 = Seconds(CLOCK_MONOTONIC), cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  double childCpu = -1;  // set for a child process
  // Ends the span and reports the time this benchmark measures (0: wall, 1: processor).
  void End(benchmark::State &state) const {
    const double wall = Seconds(CLOCK_MONOTONIC) - wall0;
    const double cpu = childCpu >= 0 ? childCpu : Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    state.SetIterationTime(state.range(0) == 0 ? wall : cpu);
  }
};

// Runs a program with arguments and waits; aborts when it fails. Returns its processor seconds.
double Spawn(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) abort();
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
  auto sec = [](const timeval &t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

void CallProcedure(const char *name, std::vector<IDL_VPTR> args,
                   std::vector<khost::Keyword> keywords = {}) {
  khost::CallResult r = khost::CallProcedure(name, args, keywords);
  if (!r.ok) abort();
  const std::string out = khost::TakeOutput();
  if (out.find("not added") != std::string::npos || out.find("Error") != std::string::npos) {
    fprintf(stderr, "%s", out.c_str());
    abort();
  }
}

void Compress(const char *archive) {
  fs::remove(archive);
  CallProcedure("ZIPCOMPRESS",
                {khost::StringOf(archive), khost::StringArrayOf({kFiles}, gSetup->files)},
                {{"COMPRESS", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 5)}});
}

void BM_ZipCompress(benchmark::State &state) {
  for (auto _ : state) {
    Span span;
    Compress("module.zip");
    span.End(state);
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}

void BM_ZipProgram(benchmark::State &state) {
  for (auto _ : state) {
    fs::remove("tool.zip");
    std::vector<std::string> args = {"zip", "-q", "-5", "tool.zip"};
    args.insert(args.end(), gSetup->files.begin(), gSetup->files.end());
    Span span;
    span.childCpu = Spawn(args);
    span.End(state);
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}

void BM_ZipExtract(benchmark::State &state) {
  if (!fs::exists("module.zip")) Compress("module.zip");
  for (auto _ : state) {
    Span span;
    CallProcedure("ZIPEXTRACT", {khost::StringOf("module.zip")},
                  {{"PATH", khost::StringOf("out_module")}});
    span.End(state);
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}

void BM_UnzipProgram(benchmark::State &state) {
  if (!fs::exists("module.zip")) Compress("module.zip");
  for (auto _ : state) {
    Span span;
    span.childCpu = Spawn({"unzip", "-q", "-o", "module.zip", "-d", "out_tool"});
    span.End(state);
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}

BENCHMARK(BM_ZipCompress)
    ->ArgName("cpu")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);
BENCHMARK(BM_ZipProgram)
    ->ArgName("cpu")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);
BENCHMARK(BM_ZipExtract)
    ->ArgName("cpu")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);
BENCHMARK(BM_UnzipProgram)
    ->ArgName("cpu")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1.0);

std::string Name(const char *benchmark, int cpu) {
  return std::string(benchmark) + "/cpu:" + std::to_string(cpu) + "/min_time:1.000/manual_time";
}

}  // namespace

int main(int argc, char **argv) {
  khost::SetEcho(false);
  if (khost::LoadModule(khost::DefaultModulePath()) != 1) {
    fprintf(stderr, "cannot load the module: %s\n", khost::LastLoadError().c_str());
    return 1;
  }
  MakeSetup();
  const int rc =
      kbench::RunWithRatios(argc, argv,
                            {{"ZIPCOMPRESS level 5 / zip -q -5, wall time",
                              Name("BM_ZipCompress", 0), Name("BM_ZipProgram", 0), 1.0},
                             {"ZIPCOMPRESS level 5 / zip -q -5, processor time",
                              Name("BM_ZipCompress", 1), Name("BM_ZipProgram", 1), 1.0},
                             {"ZIPEXTRACT / unzip -q, wall time", Name("BM_ZipExtract", 0),
                              Name("BM_UnzipProgram", 0), 1.0},
                             {"ZIPEXTRACT / unzip -q, processor time", Name("BM_ZipExtract", 1),
                              Name("BM_UnzipProgram", 1), 1.0}});
  khost::Shutdown();
  fs::current_path("/");
  std::error_code ignored;
  fs::remove_all(gSetup->dir, ignored);
  return rc;
}
