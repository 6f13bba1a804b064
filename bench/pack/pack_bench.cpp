// The compression family against zlib and the gzip tool, on the same 64 MiB in the same run: a
// smooth float array and random bytes (which deflate keeps in stored blocks).
//
//                                                           goal: smooth   random
//   PACKVAR               vs compress2 (default level)            0.97     0.97
//   UNPACKVAR             vs libdeflate alone, same stream        0.98     0.98
//   UNPACKVAR             vs uncompress                            -       0.97
//   UNPACKVAR             vs UNPACKVAR expanding through zlib      -       1.0
//   GZIP var -> var       vs raw deflate (default level)          0.95     0.95
//   GUNZIP var -> var     vs raw inflate                          1.5      0.95
//   GUNZIP var -> var     vs raw inflate + CRC and length check    -        -
//   GUNZIP var -> var     vs GUNZIP expanding through zlib         -       1.0
//   GZIP file -> file     vs `gzip -6 -c in > out`                1.0      1.0
//   GUNZIP file -> file   vs `gzip -d -c in.gz > out`             1.0      1.0
//
// GUNZIP verifies the member's CRC-32 and length, raw inflate does not: the reference that inflates
// and then checks both (libdeflate's CRC) is printed beside it for information.
//
// The pairs against the routine itself with KALDERS_DECODER=zlib compare the fast decoder with
// the expansion the routines used before it ("-": shown for information).
//
// The routine and its references are timed in paired rounds (see support/paired_ratio.h); the
// ratio is reference time / routine time (above 1: the routine is faster), by processor time (this
// process plus the gzip tool's), which a busy shared machine disturbs less than wall time. A
// routine always makes a new variable for its result, so each in-memory reference writes into a
// newly allocated buffer too; the ratio against a reference that reuses one buffer, warm (no fresh
// memory at all), is printed beside it for information.
//
// GZIP of large files runs on the module's threads, so its comparisons take wall time, on 256 MiB
// of mixed text and binary data: against `pigz -6 -p 2 -c in > out` (goal 1.0), against the single
// zlib stream GZIP wrote before it used blocks (goal 1.8), each also by processor time (for
// information: the work the threads cost, which a busy machine does not change), and the same on
// 512 KiB, below the blocks (the same code as before; for information). Last, the CRC-32 ways side
// by side on 64 MiB and on 64 KiB pieces (for information: they decide which the module keeps): the
// module's CRC against libdeflate's, and the stored blocks' folded copy against a copy followed by
// libdeflate's CRC.
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kalders_host/host.h"
#include "pack/crc32.h"
#include "support/paired_ratio.h"

namespace {

constexpr size_t kBytes = 64u << 20;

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

// The same zlib stream as uncompress, expanded by libdeflate alone (one decompressor kept).
void Libdeflate(const DataSet &d, bool warm) {
  static libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
  const size_t n = SizeOf(d.data);
  Output out(n, warm);
  size_t made = 0;
  if (!decompressor ||
      libdeflate_zlib_decompress(decompressor, BytesOf(d.packed) + 52, SizeOf(d.packed) - 52,
                                 out.data, n, &made) != LIBDEFLATE_SUCCESS ||
      made != n)
    abort();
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

// Raw inflate of the gzip member's deflate data; `check` also verifies what GUNZIP must verify,
// the trailer's CRC-32 (by libdeflate's CRC) and length.
void RawInflateOf(const DataSet &d, bool warm, bool check) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) abort();
  Output out(SizeOf(d.data), warm);
  z.next_in = const_cast<Bytef *>(BytesOf(d.gzipped) + 10);
  z.avail_in = static_cast<uInt>(SizeOf(d.gzipped) - 18);
  z.next_out = out.data;
  z.avail_out = static_cast<uInt>(SizeOf(d.data));
  if (inflate(&z, Z_FINISH) != Z_STREAM_END) abort();
  if (check) {
    const unsigned char *trailer = BytesOf(d.gzipped) + SizeOf(d.gzipped) - 8;
    uint32_t crc, length;  // little-endian fields, read on a little-endian machine
    memcpy(&crc, trailer, 4);
    memcpy(&length, trailer + 4, 4);
    if (libdeflate_crc32(0, out.data, z.total_out) != crc || length != uint32_t(z.total_out))
      abort();
  }
  inflateEnd(&z);
}
void RawInflate(const DataSet &d, bool warm) { RawInflateOf(d, warm, false); }
void RawInflateChecked(const DataSet &d, bool warm) { RawInflateOf(d, warm, true); }

// Runs a compression tool (its name first in args), standard output into a file.
void RunTool(std::vector<const char *> args, const std::string &out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(127);
    dup2(fd, 1);
    close(fd);
    args.push_back(nullptr);
    execvp(args[0], const_cast<char *const *>(args.data()));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    abort();
}

/* ---- Paired rounds ------------------------------------------------------------------------- */

// A reference of a routine: its name in the labels, its run, and its goals on smooth floats and
// random bytes (0: for information).
struct Reference {
  const char *name;
  std::function<void(const DataSet &, bool warm)> run;  // warm ignored for files
  double goal[2];
};

struct Pair {
  const char *label;
  std::function<void(const DataSet &)> routine;
  std::vector<Reference> references;
  bool inMemory;  // the first reference also runs warm, for information
};

// The routine with the module told to expand through zlib alone, as it did before the fast decoder.
void ThroughZlib(const char *routine, IDL_VPTR in, IDL_VPTR out) {
  setenv("KALDERS_DECODER", "zlib", 1);
  Call(routine, {in, out});
  unsetenv("KALDERS_DECODER");
}

const std::vector<Pair> &Pairs() {
  static const std::vector<Pair> pairs = {
      {"PACKVAR",
       [](const DataSet &d) {
         Call("PACKVAR", {d.data, d.out});
       },
       {{"compress2", Compress2, {0.97, 0.97}}},
       true},
      {"UNPACKVAR",
       [](const DataSet &d) {
         Call("UNPACKVAR", {d.packed, d.out});
       },
       {{"libdeflate", Libdeflate, {0.98, 0.98}}, {"uncompress", Uncompress, {0, 0.97}}},
       true},
      {"UNPACKVAR",
       [](const DataSet &d) {
         Call("UNPACKVAR", {d.packed, d.out});
       },
       {{"zlib path",
         [](const DataSet &d, bool) { ThroughZlib("UNPACKVAR", d.packed, d.out); },
         {0, 1.0}}},
       false},
      {"GZIP var->var",
       [](const DataSet &d) {
         Call("GZIP", {d.data, d.out});
       },
       {{"raw deflate", RawDeflate, {0.95, 0.95}}},
       true},
      {"GUNZIP var->var",
       [](const DataSet &d) {
         Call("GUNZIP", {d.gzipped, d.out});
       },
       {{"raw inflate", RawInflate, {1.5, 0.95}},
        {"raw inflate + CRC check", RawInflateChecked, {0, 0}}},
       true},
      {"GUNZIP var->var",
       [](const DataSet &d) {
         Call("GUNZIP", {d.gzipped, d.out});
       },
       {{"zlib path",
         [](const DataSet &d, bool) { ThroughZlib("GUNZIP", d.gzipped, d.out); },
         {0, 1.0}}},
       false},
      {"GZIP file->file",
       [](const DataSet &d) {
         Call("GZIP", {khost::StringOf(d.file), khost::StringOf(d.outFile)});
       },
       {{"gzip -6",
         [](const DataSet &d, bool) {
           RunTool({"gzip", "-6", "-c", d.file.c_str()}, d.outFile);
         },
         {1.0, 1.0}}},
       false},
      {"GUNZIP file->file",
       [](const DataSet &d) {
         Call("GUNZIP", {khost::StringOf(d.gzFile), khost::StringOf(d.outFile)});
       },
       {{"gzip -d",
         [](const DataSet &d, bool) {
           RunTool({"gzip", "-d", "-c", d.gzFile.c_str()}, d.outFile);
         },
         {1.0, 1.0}}},
       false},
  };
  return pairs;
}

// One comparison per pair and data set: the routine (side 0), its references, and the first
// reference warm where the pair is in memory; each ratio by processor time.
void RegisterAll() {
  for (const Pair &pair : Pairs()) {
    for (int set = 0; set < 2; ++set) {
      const DataSet *d = &Data().sets[set];
      std::string name = std::string(pair.label) + "_vs_" + pair.references[0].name + "/" + d->name;
      for (size_t at; (at = name.find("->")) != std::string::npos;) name.replace(at, 2, "_to_");
      for (char &c : name)
        if (c == ' ') c = '_';
      const bool compressing =
          strncmp(pair.label, "GUN", 3) != 0 && strncmp(pair.label, "UNP", 3) != 0;
      kbench::Comparison c{
          name, {{"routine", [&pair, d] { pair.routine(*d); }}}, {}, compressing ? 5 : 9, 0};
      const std::string routine = std::string(pair.label) + " [" + d->name + "]";
      for (const Reference &ref : pair.references) {
        c.ratios.push_back({routine + " / " + ref.name, 0, int(c.sides.size()),
                            kbench::AtLeast(ref.goal[set]), kbench::Clock::kCpu});
        c.sides.push_back({ref.name, [&ref, d] { ref.run(*d, false); }});
      }
      if (pair.inMemory) {
        const Reference &ref = pair.references[0];
        c.ratios.push_back({routine + " / " + ref.name + ", warm",
                            0,
                            int(c.sides.size()),
                            {},
                            kbench::Clock::kCpu});
        c.sides.push_back({std::string(ref.name) + "_warm", [&ref, d] { ref.run(*d, true); }});
      }
      kbench::Comparisons().push_back(std::move(c));
    }
  }
}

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
  RunTool({"pigz", "-6", "-p", "2", "-c", in.c_str()}, out);
}

bool HavePigz() {
  static const bool have = system("pigz --version >/dev/null 2>&1") == 0;
  return have;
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

// The large-file and CRC comparisons, in the same paired rounds as the others.
void RegisterLargeAndCrc() {
  auto gzipFile = [](const std::string &in) {
    return [in] { Call("GZIP", {khost::StringOf(in), khost::StringOf(Large().out)}); };
  };
  kbench::Comparison large{
      "GZIP_file_to_file_256MiB_mixed",
      {{"routine", gzipFile(Large().mixed)},
       {"one stream", [] { SingleStreamGzip(Large().mixed, Large().out); }}},
      {{"GZIP file->file 256 MiB mixed / one stream", 0, 1, kbench::AtLeast(1.8),
        kbench::Clock::kWall},
       {"  the same by processor time (information)", 0, 1, {}, kbench::Clock::kCpu}},
      5,
      0};
  if (HavePigz()) {
    large.sides.push_back({"pigz -6 -p 2", [] { Pigz(Large().mixed, Large().out); }});
    large.ratios.push_back({"GZIP file->file 256 MiB mixed / pigz -6 -p 2", 0, 2,
                            kbench::AtLeast(1.0), kbench::Clock::kWall});
    large.ratios.push_back(
        {"  the same by processor time (information)", 0, 2, {}, kbench::Clock::kCpu});
  } else {
    printf("skipped: GZIP file->file against pigz (no pigz on PATH)\n");
  }
  kbench::Comparisons().push_back(std::move(large));
  kbench::Comparisons().push_back(
      {"GZIP_file_to_file_512KiB",
       {{"routine", gzipFile(Large().small)},
        {"one stream", [] { SingleStreamGzip(Large().small, Large().out); }}},
       {{"GZIP file->file 512 KiB / one stream", 0, 1, {}, kbench::Clock::kWall}},
       21,
       0.02});
  kbench::Comparisons().push_back(
      {"CRC32",
       {{"module 64 MiB",
         [] { gCrcSink = kalders::pack::Crc32Update(0, Crc().in.data(), kBytes); }},
        {"libdeflate 64 MiB",
         [] { gCrcSink = static_cast<uint32_t>(libdeflate_crc32(0, Crc().in.data(), kBytes)); }},
        {"module 64 KiB pieces",
         [] {
           uint32_t crc = 0;
           InPieces(65536, [&](size_t at, size_t n) {
             crc = kalders::pack::Crc32Update(crc, Crc().in.data() + at, n);
           });
           gCrcSink = crc;
         }},
        {"libdeflate 64 KiB pieces",
         [] {
           uint32_t crc = 0;
           InPieces(65536, [&](size_t at, size_t n) {
             crc = static_cast<uint32_t>(libdeflate_crc32(crc, Crc().in.data() + at, n));
           });
           gCrcSink = crc;
         }},
        {"folded copy 64 MiB",
         [] {
           kalders::pack::Crc32CopyStream copy(Crc().out.data());
           copy.Copy(Crc().in.data(), kBytes);
           gCrcSink = copy.Finish();
         }},
        {"copy+libdeflate 64 MiB",
         [] {
           memcpy(Crc().out.data(), Crc().in.data(), kBytes);
           gCrcSink = static_cast<uint32_t>(libdeflate_crc32(0, Crc().out.data(), kBytes));
         }},
        {"folded copy 64 KiB pieces",
         [] {
           kalders::pack::Crc32CopyStream copy(Crc().out.data());
           InPieces(65536, [&](size_t at, size_t n) { copy.Copy(Crc().in.data() + at, n); });
           gCrcSink = copy.Finish();
         }},
        {"copy+libdeflate 64 KiB pieces",
         [] {
           uint32_t crc = 0;
           InPieces(65536, [&](size_t at, size_t n) {
             memcpy(Crc().out.data() + at, Crc().in.data() + at, n);
             crc = static_cast<uint32_t>(libdeflate_crc32(crc, Crc().out.data() + at, n));
           });
           gCrcSink = crc;
         }}},
       {{"CRC-32 64 MiB: module / libdeflate", 0, 1, {}, kbench::Clock::kCpu},
        {"CRC-32 64 KiB pieces: module / libdeflate", 2, 3, {}, kbench::Clock::kCpu},
        {"folded copy 64 MiB / copy+libdeflate", 4, 5, {}, kbench::Clock::kCpu},
        {"folded copy 64 KiB pieces / copy+libdeflate", 6, 7, {}, kbench::Clock::kCpu}},
       31,
       0.02});
}

}  // namespace

int main(int argc, char **argv) {
  Data();
  Large();
  RegisterAll();
  RegisterLargeAndCrc();
  const int rc = kbench::RunComparisons(argc, argv);
  for (const std::string &f : {Large().mixed, Large().small, Large().out}) unlink(f.c_str());
  std::string cleanup = Data().dir;
  for (const DataSet &d : Data().sets)
    for (const std::string &f : {d.file, d.gzFile, d.outFile}) unlink(f.c_str());
  rmdir(cleanup.c_str());
  return rc;
}
