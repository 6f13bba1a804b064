// ZIPEXTRACT and ZIPLIST against the unzip program on archives made by the zip program, in paired
// rounds: each round times the routine and the program back to back, the order alternating from
// round to round, and the figure is the median of the rounds' own ratios (program time / routine
// time, above 1 meaning the routine is faster) with its quartiles, so that a shared machine's
// drift falls on both sides alike. The machine's load and steal time during the run are printed
// with it.
//
//   ZIPEXTRACT, 70,000 small files   vs `unzip -o archive -d folder`   goal >= 1.0
//   ZIPLIST, the same archive        vs `unzip -l archive`             goal >= 1.0
//   ZIPEXTRACT, 200 files of 256 KiB vs `unzip -o archive -d folder`   goal >= 1.0
//
// Both sides extract over the files of the round before (a first, untimed round of each puts
// them there), and both sides' printed lines go to a file.
//
// Options: --files=N (small files, default 70000), --rounds=N (default 5). Other arguments (those
// meant for the other benchmark programs) are ignored.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kalders_host/host.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

// Runs a program with its standard output sent to `output` (or left alone when empty) and waits;
// aborts when it fails.
void Spawn(std::vector<std::string> args, const std::string &output = "") {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty())
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed\n", args[0].c_str());
    abort();
  }
}

void WriteFile(const std::string &name, const std::string &content) {
  FILE *f = fopen(name.c_str(), "wb");
  if (!f || fwrite(content.data(), 1, content.size(), f) != content.size() || fclose(f) != 0)
    abort();
}

// Text of `bytes` bytes: words of a small vocabulary, compressible as prose is.
std::string TextLike(std::mt19937 &random, size_t bytes) {
  static const char *words[] = {"archive", "entry",  "folder", "the",   "of",     "data",
                                "name",    "module", "host",   "value", "stream", "and",
                                "byte",    "level",  "file",   "zip",   "list",   "extract"};
  std::string text;
  while (text.size() < bytes) {
    text += words[random() % std::size(words)];
    text += random() % 12 == 0 ? '\n' : ' ';
  }
  text.resize(bytes);
  return text;
}

// `count` small files (50 bytes to 3 KB of text, 1000 to a folder) zipped into small.zip, and 200
// files of 256 KiB (half text, half random bytes) into large.zip.
void MakeArchives(int count) {
  std::mt19937 random(11);
  for (int i = 0; i < count; ++i) {
    const std::string folder = "small/d" + std::to_string(i / 1000);
    if (i % 1000 == 0) fs::create_directories(folder);
    WriteFile(folder + "/f" + std::to_string(i % 1000) + ".txt",
              TextLike(random, 50 + random() % 2950));
  }
  Spawn({"zip", "-q", "-r", "small.zip", "small"});
  fs::create_directories("large");
  for (int i = 0; i < 200; ++i) {
    std::string content = TextLike(random, 256 * 1024);
    if (i % 2)
      for (char &c : content) c = static_cast<char>(random());
    WriteFile("large/f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"), content);
  }
  Spawn({"zip", "-q", "-r", "large.zip", "large"});
}

// ZIPEXTRACT of the archive into the folder, its lines written to a file as a program's would be.
void ExtractWithModule(const char *archive, const char *folder) {
  khost::CallResult r = khost::CallProcedure("ZIPEXTRACT", {khost::StringOf(archive)},
                                             {{"PATH", khost::StringOf(folder)}});
  const std::string out = khost::TakeOutput();
  if (!r.ok || out.find("Error") != std::string::npos) {
    fprintf(stderr, "%s", out.c_str());
    abort();
  }
  WriteFile("module.out", out);
}

void ListWithModule(const char *archive) {
  khost::CallResult r = khost::CallFunction("ZIPLIST", {khost::StringOf(archive)});
  if (!r.ok || !r.value || (r.value->flags & IDL_V_ARR) == 0) abort();
  khost::Release(r.value);
}

// Processor time counters of /proc/stat's first line: all of them, and steal.
struct CpuTimes {
  unsigned long long total = 0, idle = 0, steal = 0;
};
CpuTimes ReadCpuTimes() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  unsigned long long v[8] = {};
  stat >> cpu;
  for (unsigned long long &x : v) stat >> x;
  CpuTimes t;
  for (unsigned long long x : v) t.total += x;
  t.idle = v[3] + v[4];
  t.steal = v[7];
  return t;
}

std::string LoadAverage() {
  std::ifstream load("/proc/loadavg");
  std::string one, five;
  load >> one >> five;
  return one + " (1 min), " + five + " (5 min)";
}

// The value at fraction q of the sorted values, between neighbours.
double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t low = static_cast<size_t>(at);
  if (low + 1 >= v.size()) return v.back();
  return v[low] + (at - static_cast<double>(low)) * (v[low + 1] - v[low]);
}

struct Pair {
  std::string label;
  std::function<void()> routine, reference;
  double goal;
  std::vector<double> routineSeconds, referenceSeconds, ratios;
};

Pair MakePair(const std::string &label, std::function<void()> routine,
              std::function<void()> reference) {
  Pair p;
  p.label = label;
  p.routine = std::move(routine);
  p.reference = std::move(reference);
  p.goal = 1.0;
  return p;
}

double Time(const std::function<void()> &f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RunRounds(Pair &p, int rounds) {
  p.routine();  // the files of a round before, for both sides
  p.reference();
  for (int r = 0; r < rounds; ++r) {
    double routine, reference;
    if (r % 2 == 0) {
      routine = Time(p.routine);
      reference = Time(p.reference);
    } else {
      reference = Time(p.reference);
      routine = Time(p.routine);
    }
    p.routineSeconds.push_back(routine);
    p.referenceSeconds.push_back(reference);
    p.ratios.push_back(reference / routine);
    printf("  %-44s round %d: routine %8.3f s, reference %8.3f s, ratio %.3f\n", p.label.c_str(),
           r + 1, routine, reference, reference / routine);
    fflush(stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
  int files = 70000, rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--files=", 8) == 0) files = std::max(1, atoi(argv[i] + 8));
    if (strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, atoi(argv[i] + 9));
  }
  khost::SetEcho(false);
  if (khost::LoadModule(khost::DefaultModulePath()) != 1) {
    fprintf(stderr, "cannot load the module: %s\n", khost::LastLoadError().c_str());
    return 1;
  }
  khost::TakeOutput();
  char pattern[] = "/tmp/kalders_zip_many_bench_XXXXXX";
  if (!mkdtemp(pattern)) abort();
  const std::string dir = pattern;
  fs::current_path(dir);
  printf("making %d small files and 200 large ones, and their archives...\n", files);
  fflush(stdout);
  MakeArchives(files);

  std::vector<Pair> pairs;
  pairs.push_back(MakePair(
      "ZIPEXTRACT " + std::to_string(files) + " small files / unzip -o",
      [] { ExtractWithModule("small.zip", "out_module"); },
      [] {
        Spawn({"unzip", "-o", "small.zip", "-d", "out_tool"}, "tool.out");
      }));
  pairs.push_back(MakePair(
      "ZIPLIST " + std::to_string(files) + " small files / unzip -l",
      [] { ListWithModule("small.zip"); },
      [] {
        Spawn({"unzip", "-l", "small.zip"}, "tool.out");
      }));
  pairs.push_back(MakePair(
      "ZIPEXTRACT 200 files of 256 KiB / unzip -o",
      [] { ExtractWithModule("large.zip", "large_module"); },
      [] {
        Spawn({"unzip", "-o", "large.zip", "-d", "large_tool"}, "tool.out");
      }));

  const std::string loadBefore = LoadAverage();
  const CpuTimes before = ReadCpuTimes();
  for (Pair &p : pairs) RunRounds(p, rounds);
  const CpuTimes after = ReadCpuTimes();
  const double total = static_cast<double>(after.total - before.total);
  const double steal =
      total > 0 ? 100.0 * static_cast<double>(after.steal - before.steal) / total : 0;
  const double busy =
      total > 0 ? 100.0 * (1.0 - static_cast<double>(after.idle - before.idle) / total) : 0;

  printf("\n%-48s %9s %9s %7s %15s %6s\n", "ratio (reference time / routine time)", "routine",
         "reference", "median", "quartiles", "goal");
  for (const Pair &p : pairs) {
    const double ratio = Quantile(p.ratios, 0.5);
    printf("%-48s %7.3f s %7.3f s %7.3f %7.3f-%-7.3f %6.2f %s\n", p.label.c_str(),
           Quantile(p.routineSeconds, 0.5), Quantile(p.referenceSeconds, 0.5), ratio,
           Quantile(p.ratios, 0.25), Quantile(p.ratios, 0.75), p.goal,
           ratio >= p.goal ? "met" : "NOT met");
  }
  // One line per goal for scripts/bench.sh's summary table.
  for (const Pair &p : pairs)
    printf("KBENCH\t%s\t%.4f\t%.4f\t%.4f\t>=%.3g\n", p.label.c_str(), Quantile(p.ratios, 0.5),
           Quantile(p.ratios, 0.25), Quantile(p.ratios, 0.75), p.goal);
  printf(
      "%d rounds per pair; machine: load %s before, %s after; processors busy %.0f %%, "
      "steal %.1f %% during the rounds\n",
      rounds, loadBefore.c_str(), LoadAverage().c_str(), busy, steal);

  khost::Shutdown();
  fs::current_path("/");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
