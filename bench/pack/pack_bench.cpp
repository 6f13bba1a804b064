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
// GZIP of large files runs on the module's threads, so its pairs take wall time, on 256 MiB of
// mixed text and binary data, with the median and the quartiles of the rounds' ratios and the
// machine's load and steal time while they ran:
//
//   GZIP file -> file     vs `pigz -6 -p 2 -c in > out`            1.0
//   GZIP file -> file     vs the single zlib stream GZIP wrote      1.8
//                         before it used blocks (one thread)
//   GZIP file -> file     the same, on 512 KiB (below the blocks)   -  (the same code as before)
//
// Last, the CRC-32 ways side by side on 64 MiB and on 64 KiB pieces (for information: they
// decide which the module keeps): the module's CRC against libdeflate's, and the stored blocks'
// folded copy against a copy followed by libdeflate's CRC.
//
// Each iteration runs the routine and its reference back to back, alternating which goes first, so
// that both see the same machine load; the ratio is reference time / routine time (above 1: the
// routine is faster), the median over the iterations' pairs, by CPU time (this thread plus the
// gzip tool's process) and by wall time. A routine always makes a new variable for its result, so
// each in-memory reference writes into a newly allocated buffer too; the ratio against a reference
// that reuses one buffer, warm (no fresh memory at all), is printed beside it for information.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libdeflate.h>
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
#include "pack/crc32.h"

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

/* ---- Large files on threads, and the CRC ways ---------------------------------------------- */

constexpr size_t kLargeBytes = 256u << 20;

// 256 MiB in 1 MiB stretches, in turn: words of a made-up vocabulary, smooth floats, 16-bit
// samples of a noisy tone, and random bytes (the last a quarter as often); and a 512 KiB file
// cut from its start.
struct LargeFiles {
  std::string dir, mixed, small, out;
};
const LargeFiles &Large() {
  static LargeFiles files = [] {
    LargeFiles f;
    f.dir = Data().dir;
    f.mixed = f.dir + "/mixed.bin";
    f.small = f.dir + "/small.bin";
    f.out = f.dir + "/large.out";
    std::vector<unsigned char> bytes(kLargeBytes);
    uint64_t x = 0x2545F4914F6CDD1Dull;
    auto next = [&x] {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      return x;
    };
    std::vector<std::string> words(4000);
    for (std::string &w : words)
      for (uint64_t k = 2 + next() % 8; k; --k) w += static_cast<char>('a' + next() % 26);
    constexpr size_t kStretch = 1u << 20;
    for (size_t at = 0, stretch = 0; at < kLargeBytes; at += kStretch, ++stretch) {
      unsigned char *p = &bytes[at];
      switch (stretch % 7) {
        case 0:
        case 3:
        case 5: {
          std::string text;
          while (text.size() < kStretch) {
            // Zipf-like: low word numbers far more often.
            const uint64_t r = next();
            text += words[(r % 4000) * ((r >> 32) % 4000) / 4000];
            text += (r >> 20) % 13 == 0 ? ".\n" : " ";
          }
          memcpy(p, text.data(), kStretch);
          break;
        }
        case 1:
        case 4:
          for (size_t i = 0; i < kStretch / 4; ++i) {
            const double t = static_cast<double>(at / 4 + i);
            const float v = static_cast<float>(100.0 * sin(t * 1e-4) + 3.0 * cos(t * 7e-3));
            memcpy(p + 4 * i, &v, 4);
          }
          break;
        case 2:
          for (size_t i = 0; i < kStretch / 2; ++i) {
            const auto v = static_cast<int16_t>(8000.0 * sin(static_cast<double>(i) * 0.031) +
                                                static_cast<double>(next() % 64));
            memcpy(p + 2 * i, &v, 2);
          }
          break;
        default:
          for (size_t i = 0; i < kStretch; i += 8) {
            const uint64_t v = next();
            memcpy(p + i, &v, 8);
          }
      }
    }
    WriteFile(f.mixed, bytes.data(), bytes.size());
    WriteFile(f.small, bytes.data(), 512u << 10);
    return f;
  }();
  return files;
}

// GZIP file to file as the module did it before the blocks: zlib's gzip file writer fed 64 KiB
// reads (its buffer 128 KiB), level 6, the file written aside and renamed.
void SingleStreamGzip(const std::string &in, const std::string &out) {
  FILE *source = fopen(in.c_str(), "rb");
  const std::string aside = out + ".part";
  gzFile gz = gzopen(aside.c_str(), "wb");
  if (!source || !gz) abort();
  gzbuffer(gz, 128 * 1024);
  std::vector<unsigned char> piece(65536);
  for (size_t got; (got = fread(piece.data(), 1, piece.size(), source)) > 0;)
    if (gzwrite(gz, piece.data(), static_cast<unsigned>(got)) != static_cast<int>(got)) abort();
  fclose(source);
  if (gzclose(gz) != Z_OK || rename(aside.c_str(), out.c_str()) != 0) abort();
}

void Pigz(const std::string &in, const std::string &out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(127);
    dup2(fd, 1);
    close(fd);
    execlp("pigz", "pigz", "-6", "-p", "2", "-c", in.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    abort();
}

bool HavePigz() {
  static const bool have = system("pigz --version >/dev/null 2>&1") == 0;
  return have;
}

// Busy and steal jiffies of all processors from /proc/stat, and the load average.
struct MachineSample {
  double busy = 0, steal = 0, total = 0;
};
MachineSample SampleMachine() {
  MachineSample m;
  FILE *f = fopen("/proc/stat", "r");
  if (!f) return m;
  unsigned long long v[10] = {};
  if (fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
             &v[5], &v[6], &v[7]) == 8) {
    for (int i = 0; i < 8; ++i) m.total += static_cast<double>(v[i]);
    m.busy = m.total - static_cast<double>(v[3] + v[4]);
    m.steal = static_cast<double>(v[7]);
  }
  fclose(f);
  return m;
}
double LoadAverage() {
  double load = 0;
  if (FILE *f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &load) != 1) load = 0;
    fclose(f);
  }
  return load;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t i = static_cast<size_t>(at);
  const double f = at - static_cast<double>(i);
  return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

struct TimedPair {
  const char *label;
  const char *reference;
  double goal;  // 0: for information
  std::function<void()> routine, referenceRun;
  int rounds;
  bool wall;  // wall time (threads); otherwise this thread's processor time
};

struct TimedSummary {
  std::string label, reference;
  double goal, median, low, high, load, steal;
};
std::vector<TimedSummary> gTimedSummary;

// Rounds of the routine and its reference back to back, the order alternating; the ratio of each
// round's pair, then their median and quartiles.
void RunTimedPair(benchmark::State &state, const TimedPair &pair) {
  std::vector<double> ratios;
  const MachineSample before = SampleMachine();
  double loads = 0;
  int64_t round = 0;
  for (auto _ : state) {
    Cost r, f;
    if (round++ % 2 == 0) {
      r = Measure(pair.routine);
      f = Measure(pair.referenceRun);
    } else {
      f = Measure(pair.referenceRun);
      r = Measure(pair.routine);
    }
    loads += LoadAverage();
    state.SetIterationTime(r.wall);
    ratios.push_back(pair.wall ? f.wall / r.wall : f.cpu / r.cpu);
  }
  const MachineSample after = SampleMachine();
  const double jiffies = after.total - before.total;
  TimedSummary sum{pair.label,
                   pair.reference,
                   pair.goal,
                   Quantile(ratios, 0.5),
                   Quantile(ratios, 0.25),
                   Quantile(ratios, 0.75),
                   loads / static_cast<double>(round),
                   jiffies > 0 ? 100.0 * (after.steal - before.steal) / jiffies : 0};
  state.counters["ratio"] = sum.median;
  gTimedSummary.push_back(sum);
}

// CRC-32 ways over the same bytes, with a reused, touched output buffer for the copies.
struct CrcData {
  std::vector<unsigned char> in, out;
  CrcData() : in(kBytes), out(kBytes, 1) {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kBytes; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      memcpy(&in[i], &x, 8);
    }
  }
};
CrcData &Crc() {
  static CrcData data;
  return data;
}
volatile uint32_t gCrcSink;

// The whole 64 MiB at once, or in pieces of 64 KiB (as the memory gzip stream takes them).
template <typename F>
void InPieces(size_t piece, F f) {
  for (size_t at = 0; at < kBytes; at += piece) f(at, std::min(piece, kBytes - at));
}

const TimedPair kTimedPairs[] = {
    {"GZIP file->file 256 MiB mixed", "pigz -6 -p 2", 1.0,
     [] {
       Call("GZIP", {khost::StringOf(Large().mixed), khost::StringOf(Large().out)});
     },
     [] { Pigz(Large().mixed, Large().out); }, 7, true},
    {"GZIP file->file 256 MiB mixed", "one stream", 1.8,
     [] {
       Call("GZIP", {khost::StringOf(Large().mixed), khost::StringOf(Large().out)});
     },
     [] { SingleStreamGzip(Large().mixed, Large().out); }, 5, true},
    {"GZIP file->file 512 KiB", "one stream", 0,
     [] {
       Call("GZIP", {khost::StringOf(Large().small), khost::StringOf(Large().out)});
     },
     [] { SingleStreamGzip(Large().small, Large().out); }, 41, true},
    {"CRC-32 64 MiB", "libdeflate", 0,
     [] { gCrcSink = kalders::Crc32Update(0, Crc().in.data(), kBytes); },
     [] { gCrcSink = static_cast<uint32_t>(libdeflate_crc32(0, Crc().in.data(), kBytes)); }, 31,
     false},
    {"CRC-32 64 KiB pieces", "libdeflate", 0,
     [] {
       uint32_t crc = 0;
       InPieces(65536, [&](size_t at, size_t n) {
         crc = kalders::Crc32Update(crc, Crc().in.data() + at, n);
       });
       gCrcSink = crc;
     },
     [] {
       uint32_t crc = 0;
       InPieces(65536, [&](size_t at, size_t n) {
         crc = static_cast<uint32_t>(libdeflate_crc32(crc, Crc().in.data() + at, n));
       });
       gCrcSink = crc;
     },
     31, false},
    {"folded copy 64 MiB", "copy+libdeflate", 0,
     [] {
       kalders::Crc32CopyStream copy(Crc().out.data());
       copy.Copy(Crc().in.data(), kBytes);
       gCrcSink = copy.Finish();
     },
     [] {
       memcpy(Crc().out.data(), Crc().in.data(), kBytes);
       gCrcSink = static_cast<uint32_t>(libdeflate_crc32(0, Crc().out.data(), kBytes));
     },
     31, false},
    {"folded copy 64 KiB pieces", "copy+libdeflate", 0,
     [] {
       kalders::Crc32CopyStream copy(Crc().out.data());
       InPieces(65536, [&](size_t at, size_t n) { copy.Copy(Crc().in.data() + at, n); });
       gCrcSink = copy.Finish();
     },
     [] {
       uint32_t crc = 0;
       InPieces(65536, [&](size_t at, size_t n) {
         memcpy(Crc().out.data() + at, Crc().in.data() + at, n);
         crc = static_cast<uint32_t>(libdeflate_crc32(crc, Crc().out.data() + at, n));
       });
       gCrcSink = crc;
     },
     31, false},
};

void RegisterTimed() {
  for (const TimedPair &pair : kTimedPairs) {
    if (strcmp(pair.reference, "pigz -6 -p 2") == 0 && !HavePigz()) {
      printf("skipped: %s vs %s (no pigz on PATH)\n", pair.label, pair.reference);
      continue;
    }
    std::string name = std::string(pair.label) + "_vs_" + pair.reference;
    for (size_t at; (at = name.find("->")) != std::string::npos;) name.replace(at, 2, "_to_");
    for (char &c : name)
      if (c == ' ' || c == '+') c = '_';
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&pair](benchmark::State &s) { RunTimedPair(s, pair); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(pair.rounds);
  }
}

void PrintTimed() {
  printf(
      "\nratio = reference time / routine time per round (wall time for GZIP, this thread's\n"
      "processor time for the CRC); median and quartiles of the rounds, with the load average\n"
      "and the steal time while they ran\n");
  printf("%-34s %-16s %8s %17s %6s %9s %6s %6s\n", "routine", "reference", "median", "quartiles",
         "goal", "", "load", "steal");
  for (const TimedSummary &s : gTimedSummary) {
    printf("%-34s %-16s %8.3f   %6.3f .. %6.3f", s.label.c_str(), s.reference.c_str(), s.median,
           s.low, s.high);
    if (s.goal > 0)
      printf(" %6.2f %9s", s.goal, s.median >= s.goal ? "met" : "NOT met");
    else
      printf(" %6s %9s", "-", "");
    printf(" %6.2f %5.1f%%\n", s.load, s.steal);
  }
}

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
  Large();
  RegisterAll();
  RegisterTimed();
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
  PrintTimed();
  benchmark::Shutdown();
  for (const std::string &f : {Large().mixed, Large().small, Large().out}) unlink(f.c_str());
  std::string cleanup = Data().dir;
  for (const DataSet &d : Data().sets)
    for (const std::string &f : {d.file, d.gzFile, d.outFile}) unlink(f.c_str());
  rmdir(cleanup.c_str());
  return 0;
}
