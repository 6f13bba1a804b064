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
//   GUNZIP var -> var     vs GUNZIP expanding through zlib         -       1.0
//   GZIP file -> file     vs `gzip -6 -c in > out`                1.0      1.0
//   GUNZIP file -> file   vs `gzip -d -c in.gz > out`             1.0      1.0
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
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kalders_host/host.h"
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
       {{"raw inflate", RawInflate, {1.5, 0.95}}},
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
           GzipTool({"-6", "-c", d.file.c_str()}, d.outFile);
         },
         {1.0, 1.0}}},
       false},
      {"GUNZIP file->file",
       [](const DataSet &d) {
         Call("GUNZIP", {khost::StringOf(d.gzFile), khost::StringOf(d.outFile)});
       },
       {{"gzip -d",
         [](const DataSet &d, bool) {
           GzipTool({"-d", "-c", d.gzFile.c_str()}, d.outFile);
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

}  // namespace

int main(int argc, char **argv) {
  Data();
  RegisterAll();
  const int rc = kbench::RunComparisons(argc, argv);
  std::string cleanup = Data().dir;
  for (const DataSet &d : Data().sets)
    for (const std::string &f : {d.file, d.gzFile, d.outFile}) unlink(f.c_str());
  rmdir(cleanup.c_str());
  return rc;
}
