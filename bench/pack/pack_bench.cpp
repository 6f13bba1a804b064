// The compression family against zlib and the gzip tool, on the same 64 MiB in the same run: a
// smooth float array and random bytes (which deflate keeps in stored blocks).
//
//                                                           goal: smooth   random
//   PACKVAR               vs compress2 (default level)            0.97     0.97
//   UNPACKVAR             vs uncompress                           1.8      0.97
//   UNPACKVAR             vs UNPACKVAR expanding through zlib      -       1.0
//   GZIP var -> var       vs raw deflate (default level)          0.95     0.95
//   GUNZIP var -> var     vs raw inflate                          1.5      0.95
//   GUNZIP var -> var     vs GUNZIP expanding through zlib         -       1.0
//   GZIP file -> file     vs `gzip -6 -c in > out`                1.0      1.0
//   GUNZIP file -> file   vs `gzip -d -c in.gz > out`             1.0      1.0
//
// The pairs against the routine itself with KALDERS_DECODER=zlib compare the fast decoder with
// the expansion the routines used before it ("-": shown for information).
//
// Each iteration runs the routine and its reference back to back, alternating which goes first, so
// that both see the same machine load; the ratio is reference time / routine time (above 1: the
// routine is faster), the median over the iterations' pairs, by CPU time (this thread plus the
// gzip tool's process) and by wall time. A routine always makes a new variable for its result, so
// each in-memory reference writes into a newly allocated buffer too; the ratio against a reference
// that reuses one buffer, warm (no fresh memory at all), is printed beside it for information.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kalders_host/host.h"

namespace {

constexpr size_t kBytes = 64u << 20;

using Clock = std::chrono::steady_clock;

struct DataSet {
  const char *name = "";
  IDL_VPTR data = nullptr;     // named: the 64 MiB
  IDL_VPTR packed = nullptr;   // named: PACKVAR of data
  IDL_VPTR gzipped = nullptr;  // named: GZIP of data
  IDL_VPTR out = nullptr;      // named: results
  std::string file, gzFile, outFile;
};

struct Setup {
  std::string dir;
  DataSet sets[2];
  std::vector<unsigned char> warm;  // a reused, touched output buffer for the warm references
};

const unsigned char *BytesOf(IDL_VPTR v) { return v->value.arr->data; }
size_t SizeOf(IDL_VPTR v) { return static_cast<size_t>(v->value.arr->arr_len); }

void WriteFile(const std::string &path, const unsigned char *data, size_t n) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f || fwrite(data, 1, n, f) != n) abort();
  fclose(f);
}

IDL_LONG Call(const char *routine, std::vector<IDL_VPTR> args) {
  khost::CallResult r = khost::CallFunction(routine, args);
  if (!r.ok) {
    fprintf(stderr, "%s aborted: %s\n", routine, r.error.c_str());
    abort();
  }
  const IDL_LONG result = r.value->value.l;
  khost::Release(r.value);
  if (result < 0) {
    fprintf(stderr, "%s failed\n", routine);
    abort();
  }
  return result;
}

Setup &Data() {
  static Setup setup = [] {
    Setup s;
    khost::SetEcho(false);
    if (khost::LoadModule(khost::DefaultModulePath()) != 1) abort();
    char tmpl[] = "/tmp/kalders_bench_pack_XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    s.dir = tmpl;
    s.sets[0].name = "smooth_float";
    s.sets[1].name = "random_bytes";
    const IDL_MEMINT floats = kBytes / sizeof(float);
    std::vector<float> smooth(floats);
    for (IDL_MEMINT i = 0; i < floats; ++i)
      smooth[i] = static_cast<float>(100.0 * sin(i * 1e-4) + 3.0 * cos(i * 7e-3));
    std::vector<unsigned char> random(kBytes);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kBytes; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      memcpy(&random[i], &x, 8);
    }
    for (DataSet &d : s.sets) {
      const std::string base = s.dir + "/" + d.name;
      d.data = khost::NewNamed(base + "_data");
      d.packed = khost::NewNamed(base + "_packed");
      d.gzipped = khost::NewNamed(base + "_gz");
      d.out = khost::NewNamed(base + "_out");
      if (&d == &s.sets[0])
        IDL_VarCopy(khost::ArrayOf(IDL_TYP_FLOAT, {floats}, smooth.data()), d.data);
      else
        IDL_VarCopy(khost::ArrayOf(IDL_TYP_BYTE, {IDL_MEMINT(kBytes)}, random.data()), d.data);
      Call("PACKVAR", {d.data, d.packed});
      Call("GZIP", {d.data, d.gzipped});
      d.file = base + ".bin";
      d.gzFile = base + ".gz";
      d.outFile = base + ".out";
      WriteFile(d.file, BytesOf(d.data), SizeOf(d.data));
      WriteFile(d.gzFile, BytesOf(d.gzipped), SizeOf(d.gzipped));
    }
    s.warm.assign(kBytes + kBytes / 10 + 4096, 1);
    return s;
  }();
  return setup;
}

/* ---- References ---------------------------------------------------------------------------- */

// Output buffers: a new one each time, made the way the embedded host makes a large array (an
// anonymous mapping with transparent huge pages), so that fresh memory costs both sides the same;
// or the warm reused one.
struct Output {
  unsigned char *data = nullptr;
  size_t size = 0;  // mapped bytes, 0 for the warm buffer
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  Output(size_t n, bool warm) {
    if (warm) {
      data = Data().warm.data();
      return;
    }
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    madvise(p, n, MADV_HUGEPAGE);
    data = static_cast<unsigned char *>(p);
    size = n;
  }
  ~Output() {
    if (size) munmap(data, size);
  }
};

void Compress2(const DataSet &d, bool warm) {
  uLongf n = compressBound(SizeOf(d.data));
  Output out(n, warm);
  if (compress2(out.data, &n, BytesOf(d.data), SizeOf(d.data), Z_DEFAULT_COMPRESSION) != Z_OK)
    abort();
}

void Uncompress(const DataSet &d, bool warm) {
  uLongf n = SizeOf(d.data);
  Output out(n, warm);
  if (uncompress(out.data, &n, BytesOf(d.packed) + 52, SizeOf(d.packed) - 52) != Z_OK) abort();
}

void RawDeflate(const DataSet &d, bool warm) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    abort();
  const size_t bound = deflateBound(&z, SizeOf(d.data));
  Output out(bound, warm);
  z.next_in = const_cast<Bytef *>(BytesOf(d.data));
  z.avail_in = static_cast<uInt>(SizeOf(d.data));
  z.next_out = out.data;
  z.avail_out = static_cast<uInt>(bound);
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) abort();
  deflateEnd(&z);
}

void RawInflate(const DataSet &d, bool warm) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) abort();
  Output out(SizeOf(d.data), warm);
  z.next_in = const_cast<Bytef *>(BytesOf(d.gzipped) + 10);
  z.avail_in = static_cast<uInt>(SizeOf(d.gzipped) - 18);
  z.next_out = out.data;
  z.avail_out = static_cast<uInt>(SizeOf(d.data));
  if (inflate(&z, Z_FINISH) != Z_STREAM_END) abort();
  inflateEnd(&z);
}

// Runs the gzip tool with arguments, standard output into a file.
void GzipTool(std::vector<const char *> args, const std::string &out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(127);
    dup2(fd, 1);
    close(fd);
    args.insert(args.begin(), "gzip");
    args.push_back(nullptr);
    execvp("gzip", const_cast<char *const *>(args.data()));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    abort();
}

/* ---- Paired runs ---------------------------------------------------------------------------- */

struct Pair {
  const char *label;
  const char *reference;
  double goal[2];  // smooth floats, random bytes; 0: for information
  std::function<void(const DataSet &)> routine;
  std::function<void(const DataSet &, bool warm)> referenceRun;  // warm ignored for files
  bool inMemory;
};

struct Summary {
  std::string label, reference;
  double goal, cpuRatio, wallRatio, warmRatio, mbps;
};
std::vector<Summary> gSummary;

struct Cost {
  double wall = 0, cpu = 0;  // seconds; cpu counts this thread and any child processes
};

double ThreadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
double ChildrenCpu() {
  rusage r;
  getrusage(RUSAGE_CHILDREN, &r);
  auto sec = [](const timeval &v) {
    return static_cast<double>(v.tv_sec) + 1e-6 * static_cast<double>(v.tv_usec);
  };
  return sec(r.ru_utime) + sec(r.ru_stime);
}

Cost Measure(const std::function<void()> &f) {
  const double cpu0 = ThreadCpu() + ChildrenCpu();
  const auto t0 = Clock::now();
  f();
  Cost c;
  c.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  c.cpu = ThreadCpu() + ChildrenCpu() - cpu0;
  return c;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Ratios are medians over iterations of (reference / routine) for each back-to-back pair, which a
// burst of load from other processes upsets far less than a ratio of totals. CPU time (of this
// thread plus the gzip tool's process) is the primary figure on a shared machine; wall time is
// shown beside it.
void RunPair(benchmark::State &state, const Pair &pair, int set) {
  const DataSet &d = Data().sets[set];
  std::vector<double> cpuRatios, wallRatios, warmRatios;
  double routineWall = 0;
  int64_t round = 0;
  for (auto _ : state) {
    // Alternate the order so that neither side always runs on the other's warm caches.
    Cost r, f;
    if (round++ % 2 == 0) {
      r = Measure([&] { pair.routine(d); });
      f = Measure([&] { pair.referenceRun(d, false); });
    } else {
      f = Measure([&] { pair.referenceRun(d, false); });
      r = Measure([&] { pair.routine(d); });
    }
    if (pair.inMemory)
      warmRatios.push_back(Measure([&] { pair.referenceRun(d, true); }).cpu / r.cpu);
    state.SetIterationTime(r.wall);
    routineWall += r.wall;
    cpuRatios.push_back(f.cpu / r.cpu);
    wallRatios.push_back(f.wall / r.wall);
  }
  const double mb = static_cast<double>(kBytes) / (1 << 20) * static_cast<double>(round);
  Summary sum{std::string(pair.label) + " [" + d.name + "]",
              pair.reference,
              pair.goal[set],
              Median(cpuRatios),
              Median(wallRatios),
              pair.inMemory ? Median(warmRatios) : 0,
              mb / routineWall};
  state.counters["MiB/s"] = sum.mbps;
  state.counters["ratio_cpu"] = sum.cpuRatio;
  state.counters["ratio_wall"] = sum.wallRatio;
  gSummary.push_back(sum);
}

// The routine with the module told to expand through zlib alone, as it did before the fast decoder.
void ThroughZlib(const char *routine, IDL_VPTR in, IDL_VPTR out) {
  setenv("KALDERS_DECODER", "zlib", 1);
  Call(routine, {in, out});
  unsetenv("KALDERS_DECODER");
}

const Pair kPairs[] = {
    {"PACKVAR",
     "compress2",
     {0.97, 0.97},
     [](const DataSet &d) {
       Call("PACKVAR", {d.data, d.out});
     },
     Compress2,
     true},
    {"UNPACKVAR",
     "uncompress",
     {1.8, 0.97},
     [](const DataSet &d) {
       Call("UNPACKVAR", {d.packed, d.out});
     },
     Uncompress,
     true},
    {"UNPACKVAR",
     "zlib path",
     {0, 1.0},
     [](const DataSet &d) {
       Call("UNPACKVAR", {d.packed, d.out});
     },
     [](const DataSet &d, bool) { ThroughZlib("UNPACKVAR", d.packed, d.out); },
     false},
    {"GZIP var->var",
     "raw deflate",
     {0.95, 0.95},
     [](const DataSet &d) {
       Call("GZIP", {d.data, d.out});
     },
     RawDeflate,
     true},
    {"GUNZIP var->var",
     "raw inflate",
     {1.5, 0.95},
     [](const DataSet &d) {
       Call("GUNZIP", {d.gzipped, d.out});
     },
     RawInflate,
     true},
    {"GUNZIP var->var",
     "zlib path",
     {0, 1.0},
     [](const DataSet &d) {
       Call("GUNZIP", {d.gzipped, d.out});
     },
     [](const DataSet &d, bool) { ThroughZlib("GUNZIP", d.gzipped, d.out); },
     false},
    {"GZIP file->file",
     "gzip -6",
     {1.0, 1.0},
     [](const DataSet &d) {
       Call("GZIP", {khost::StringOf(d.file), khost::StringOf(d.outFile)});
     },
     [](const DataSet &d, bool) {
       GzipTool({"-6", "-c", d.file.c_str()}, d.outFile);
     },
     false},
    {"GUNZIP file->file",
     "gzip -d",
     {1.0, 1.0},
     [](const DataSet &d) {
       Call("GUNZIP", {khost::StringOf(d.gzFile), khost::StringOf(d.outFile)});
     },
     [](const DataSet &d, bool) {
       GzipTool({"-d", "-c", d.gzFile.c_str()}, d.outFile);
     },
     false},
};

void RegisterAll() {
  for (const Pair &pair : kPairs) {
    for (int set = 0; set < 2; ++set) {
      std::string name = std::string(pair.label) + "_vs_" + pair.reference + "/" +
                         (set ? "random_bytes" : "smooth_float");
      for (size_t at; (at = name.find("->")) != std::string::npos;) name.replace(at, 2, "_to_");
      for (char &c : name)
        if (c == ' ') c = '_';
      const bool compressing =
          strncmp(pair.label, "GUN", 3) != 0 && strncmp(pair.label, "UNP", 3) != 0;
      benchmark::RegisterBenchmark(name.c_str(),
                                   [&pair, set](benchmark::State &s) { RunPair(s, pair, set); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(compressing ? 5 : 9);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Data();
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  printf(
      "\nratio = reference time / routine time (median of back-to-back pairs; above 1: faster)\n");
  printf("%-36s %-12s %8s %10s %6s %9s %10s %10s\n", "routine [data]", "reference", "MiB/s",
         "ratio cpu", "goal", "", "ratio wall", "warm ref");
  for (const Summary &s : gSummary) {
    if (s.goal > 0)
      printf("%-36s %-12s %8.1f %10.3f %6.2f %9s %10.3f", s.label.c_str(), s.reference.c_str(),
             s.mbps, s.cpuRatio, s.goal, s.cpuRatio >= s.goal ? "met" : "NOT met", s.wallRatio);
    else
      printf("%-36s %-12s %8.1f %10.3f %6s %9s %10.3f", s.label.c_str(), s.reference.c_str(),
             s.mbps, s.cpuRatio, "-", "", s.wallRatio);
    if (s.warmRatio > 0) printf(" %10.3f", s.warmRatio);
    printf("\n");
  }
  benchmark::Shutdown();
  std::string cleanup = Data().dir;
  for (const DataSet &d : Data().sets)
    for (const std::string &f : {d.file, d.gzFile, d.outFile}) unlink(f.c_str());
  rmdir(cleanup.c_str());
  return 0;
}
