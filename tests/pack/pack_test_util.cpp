/*
 * Test helpers built on zlib and POSIX calls: they turn host variables into byte vectors and back,
 * make and expand reference zlib and gzip data, build large gzip members cheaply, and manage
 * temporary files, the decoder environment variable and child processes. The zlib-backed encoders
 * throw std::runtime_error when zlib fails, while the readers stop quietly and return what they
 * have. DecoderChoice and TempDir are scoped objects whose destructors undo what their
 * constructors set up.
 */
#include "pack_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ktest {

// Arrays yield arr_len bytes of their data, strings yield slen bytes with a null text read as
// empty, and any other variable yields the raw bytes of its value union, as many as
// IDL_TypeSizeFunc gives for its type.
ByteVec BytesOf(IDL_VPTR v) {
  if (v->flags & IDL_V_ARR) {
    const IDL_ARRAY *a = v->value.arr;
    return ByteVec(a->data, a->data + a->arr_len);
  }
  if (v->type == IDL_TYP_STRING) {
    const char *s = v->value.str.s ? v->value.str.s : "";
    return ByteVec(s, s + v->value.str.slen);
  }
  const auto *p = reinterpret_cast<const uint8_t *>(&v->value);
  return ByteVec(p, p + IDL_TypeSizeFunc(v->type));
}

IDL_VPTR ByteVector(const ByteVec &bytes) {
  return khost::ArrayOf(IDL_TYP_BYTE, {static_cast<IDL_MEMINT>(bytes.size())}, bytes.data());
}

ByteVec ZlibCompress(const ByteVec &bytes) {
  uLongf n = compressBound(bytes.size());
  ByteVec out(n);
  // compress rewrites n from the bound to the length actually produced, which the resize then
  // keeps.
  if (compress(out.data(), &n, bytes.data(), bytes.size()) != Z_OK)
    throw std::runtime_error("compress");
  out.resize(n);
  return out;
}

ByteVec GzipMember(const ByteVec &bytes) {
  z_stream z{};
  // A window of 15 + 16 makes zlib write a gzip header and trailer; the single Z_FINISH call must
  // end the stream or this throws.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  ByteVec out(deflateBound(&z, bytes.size()) + 32);
  z.next_in = const_cast<Bytef *>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

ByteVec GunzipReference(const ByteVec &gzip) {
  ByteVec out;
  z_stream z{};
  // 15 + 32 lets zlib detect either a zlib or a gzip header.
  if (inflateInit2(&z, 15 + 32) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = const_cast<Bytef *>(gzip.data());
  z.avail_in = static_cast<uInt>(gzip.size());
  uint8_t buf[65536];
  for (;;) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    int status = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    // A member ending with input left over is followed by a reset, so concatenated members all
    // expand; any other status stops and returns the output so far.
    if (status == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      inflateReset(&z);
    } else if (status != Z_OK) {
      break;
    }
  }
  inflateEnd(&z);
  return out;
}

ByteVec GzipOfZerosThen(uint64_t zeros, const ByteVec &tail) {
  constexpr size_t kMiB = 1 << 20;
  // Raw deflate data of n bytes, ended by a flush to a byte boundary (or as the last block). The
  // fastest level's blocks of zeros also expand about ten times faster than the best level's.
  auto deflated = [](const uint8_t *data, size_t n, int flush) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
    ByteVec out(deflateBound(&z, n) + 64);
    z.next_in = const_cast<Bytef *>(data);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  // A mebibyte of zeros refers only to zeros within itself, so its blocks can follow each other.
  const ByteVec zeroMiB(kMiB, 0);
  const ByteVec chunk = deflated(zeroMiB.data(), kMiB, Z_SYNC_FLUSH);
  // A fixed ten-byte header with no flags and a zero time.
  ByteVec out = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
  out.reserve(out.size() + chunk.size() * (zeros / kMiB) + tail.size() + 64);
  uLong crc = crc32(0, nullptr, 0);
  const uLong crcMiB = crc32(0, zeroMiB.data(), kMiB);
  // For zeros of 3 MiB the same chunk is appended three times, and crc32_combine folds in the
  // mebibyte's CRC once per copy.
  for (uint64_t i = 0; i < zeros / kMiB; ++i) {
    out.insert(out.end(), chunk.begin(), chunk.end());
    crc = crc32_combine(crc, crcMiB, kMiB);
  }
  // Only this last piece uses Z_FINISH, so its final block ends the deflate stream.
  const ByteVec last = deflated(tail.data(), tail.size(), Z_FINISH);
  out.insert(out.end(), last.begin(), last.end());
  crc = crc32_combine(crc, crc32(0, tail.data(), static_cast<uInt>(tail.size())), tail.size());
  // The trailer keeps the length modulo 2^32, so 4 GiB of zeros with a 1-byte tail records 1.
  const uint32_t size = static_cast<uint32_t>(zeros + tail.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return out;
}

uint32_t TrailerLength(const ByteVec &gzip) {
  // Needs at least four bytes in gzip.
  const uint8_t *p = gzip.data() + gzip.size() - 4;
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t Crc32(const ByteVec &bytes) {
  return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

ByteVec PatternBytes(size_t n, uint32_t seed) {
  ByteVec out(n);
  // Mixing the seed keeps seeds 1 and 2 far apart from the first byte on.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Runs of repeated text-like bytes so that the data compresses, with some noise.
    out[i] = static_cast<uint8_t>((i / 7) % 26 + 'a' + ((x >> 28) == 0 ? (x >> 16) % 5 : 0));
  }
  return out;
}

DecoderChoice::DecoderChoice(bool zlib) {
  // The previous value is copied now, before setenv or unsetenv may change what getenv returned.
  const char *now = getenv("KALDERS_DECODER");
  had_ = now != nullptr;
  previous_ = now ? now : "";
  if (zlib)
    setenv("KALDERS_DECODER", "zlib", 1);
  else
    unsetenv("KALDERS_DECODER");
}

DecoderChoice::~DecoderChoice() {
  if (had_)
    setenv("KALDERS_DECODER", previous_.c_str(), 1);
  else
    unsetenv("KALDERS_DECODER");
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/kalders_pack_XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
}

// Removal runs the system rm, so it ignores failures and any contents go with the directory.
TempDir::~TempDir() { RunTool({"rm", "-rf", dir_}); }

ByteVec ReadFile(const std::string &path) {
  ByteVec out;
  FILE *f = fopen(path.c_str(), "rb");
  // A file that cannot be opened reads the same as an empty one.
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

void WriteFile(const std::string &path, const ByteVec &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

bool FileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int RunTool(const std::vector<std::string> &argv, const std::string &outPath) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!outPath.empty()) {
      // In the child, standard output is swapped for the file before exec; a failed open or exec
      // exits with 127.
      int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) _exit(127);
      dup2(fd, 1);
      close(fd);
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  // A child killed by a signal counts as -1, like a failed fork or wait.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ktest
