// The ZIP family against the command-line tools, on the same files in the same run: 200 files of
// 256 KiB, half text-like, half random bytes.
//
//   ZIPCOMPRESS at level 5    vs `zip -q -5 archive files...`        goal >= 1.0
//   ZIPEXTRACT of that archive vs `unzip -q -o archive -d folder`    goal >= 1.0
//
// Each routine and its tool are timed in paired rounds (see support/paired_ratio.h), by wall-clock
// time and by processor time (this process and the tool's), which a busy shared machine disturbs
// less. The ratio is reference time / routine time, above 1 meaning the routine is faster.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kalders_host/host.h"
#include "support/paired_ratio.h"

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

// Runs a program with arguments and waits; ends the run when it fails.
void Spawn(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) abort();
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed\n", argv[0]);
    exit(1);
  }
}

// Calls the routine; ends the run when it fails or reports a file it could not handle in what it
// printed itself (anything printed before, such as the module's load messages, is set aside).
void CallProcedure(const char *name, std::vector<IDL_VPTR> args,
                   std::vector<khost::Keyword> keywords = {}) {
  khost::TakeOutput();
  khost::CallResult r = khost::CallProcedure(name, args, keywords);
  const std::string out = khost::TakeOutput();
  if (!r.ok) {
    fprintf(stderr, "%s failed: %s\n%s", name, r.error.c_str(), out.c_str());
    exit(1);
  }
  if (out.find("not added") != std::string::npos || out.find("Error") != std::string::npos) {
    fprintf(stderr, "%s: %s", name, out.c_str());
    exit(1);
  }
}

void Compress(const char *archive) {
  fs::remove(archive);
  CallProcedure("ZIPCOMPRESS",
                {khost::StringOf(archive), khost::StringArrayOf({kFiles}, gSetup->files)},
                {{"COMPRESS", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 5)}});
}

void ZipTool() {
  fs::remove("tool.zip");
  std::vector<std::string> args = {"zip", "-q", "-5", "tool.zip"};
  args.insert(args.end(), gSetup->files.begin(), gSetup->files.end());
  Spawn(args);
}

void ZipExtract() {
  CallProcedure("ZIPEXTRACT", {khost::StringOf("module.zip")},
                {{"PATH", khost::StringOf("out_module")}});
}

void UnzipTool() { Spawn({"unzip", "-q", "-o", "module.zip", "-d", "out_tool"}); }

// A routine against its tool, by wall time and by processor time.
kbench::Comparison Against(const char *name, const std::string &label,
                           std::function<void()> routine, std::function<void()> tool) {
  return {name,
          {{"routine", std::move(routine)}, {"tool", std::move(tool)}},
          {{label + ", wall time", 0, 1, kbench::AtLeast(1.0)},
           {label + ", processor time", 0, 1, kbench::AtLeast(1.0), kbench::Clock::kCpu}},
          11,
          0.2};
}

}  // namespace

int main(int argc, char **argv) {
  khost::SetEcho(false);
  if (khost::LoadModule(khost::DefaultModulePath()) != 1) {
    fprintf(stderr, "cannot load the module: %s\n", khost::LastLoadError().c_str());
    return 1;
  }
  MakeSetup();
  Compress("module.zip");
  kbench::Comparisons() = {
      Against(
          "ZIPCOMPRESS_vs_zip", "ZIPCOMPRESS level 5 / zip -q -5", [] { Compress("module.zip"); },
          ZipTool),
      Against("ZIPEXTRACT_vs_unzip", "ZIPEXTRACT / unzip -q", ZipExtract, UnzipTool),
  };
  const int rc = kbench::RunComparisons(argc, argv);
  khost::Shutdown();
  fs::current_path("/");
  std::error_code ignored;
  fs::remove_all(gSetup->dir, ignored);
  return rc;
}
