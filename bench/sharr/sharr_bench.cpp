// SHARR_MAP of a 1 GiB file, one read in every page, and the release of the array (flush, unmap,
// close), called through the embedded host, beside raw mmap of the same file with the same reads
// and munmap, paired in rounds (see support/paired_ratio.h):
//
//   SHARR_MAP + reads + release   vs  open + mmap + reads + munmap + close   goal >= 0.9
//
// For information, the same with READONLY against a read-only mmap. The file is sparse and stays
// in the page cache after the first pass, so both sides measure the mapping and its page faults,
// not the disk.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kalders_host/host.h"
#include "support/paired_ratio.h"

namespace {

constexpr IDL_LONG kBytes = 1 << 30;
constexpr size_t kPage = 4096;

std::string &FilePath() {
  static std::string path;
  return path;
}

// A sparse 1 GiB file in a new temporary directory.
void MakeFile() {
  char dir[] = "/tmp/sharr_bench.XXXXXX";
  if (!mkdtemp(dir)) abort();
  FilePath() = std::string(dir) + "/big.dat";
  int fd = open(FilePath().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, kBytes) != 0) abort();
  close(fd);
}

void RemoveFile() {
  unlink(FilePath().c_str());
  rmdir(FilePath().substr(0, FilePath().rfind('/')).c_str());
}

unsigned ReadEveryPage(const unsigned char *data) {
  unsigned sum = 0;
  for (size_t i = 0; i < static_cast<size_t>(kBytes); i += kPage)
    sum += *static_cast<const volatile unsigned char *>(data + i);
  return sum;
}

void MapWithSharr(bool readOnly) {
  std::vector<khost::Keyword> keywords;
  if (readOnly) keywords.push_back({"READONLY", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1)});
  khost::CallResult r = khost::CallFunction(
      "SHARR_MAP",
      {khost::StringOf(FilePath()), khost::Scalar<IDL_LONG>(IDL_TYP_LONG, IDL_TYP_BYTE),
       khost::Vector<IDL_LONG>(IDL_TYP_LONG, {kBytes})},
      keywords);
  if (!r.ok) {
    fprintf(stderr, "SHARR_MAP aborted: %s\n", r.error.c_str());
    abort();
  }
  benchmark::DoNotOptimize(ReadEveryPage(r.value->value.arr->data));
  khost::Release(r.value);  // the host destroys the array: the module flushes, unmaps and closes
}

void MapRaw(bool readOnly) {
  int fd = open(FilePath().c_str(), readOnly ? O_RDONLY : O_RDWR);
  if (fd < 0) abort();
  void *p = mmap(nullptr, kBytes, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) abort();
  benchmark::DoNotOptimize(ReadEveryPage(static_cast<const unsigned char *>(p)));
  munmap(p, kBytes);
  close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  khost::SetEcho(false);
  if (khost::LoadModule(khost::DefaultModulePath()) != 1) abort();
  MakeFile();
  kbench::Comparisons() = {
      {"SHARR_MAP",
       {{"sharr", [] { MapWithSharr(false); }}, {"mmap", [] { MapRaw(false); }}},
       {{"SHARR_MAP 1 GiB + read every page + release / raw mmap", 0, 1, kbench::AtLeast(0.9)}},
       15},
      {"SHARR_MAP_READONLY",
       {{"sharr", [] { MapWithSharr(true); }}, {"mmap", [] { MapRaw(true); }}},
       {{"SHARR_MAP /READONLY, the same / read-only mmap", 0, 1, {}}},
       15},
  };
  int rc = kbench::RunComparisons(argc, argv);
  khost::Shutdown();
  RemoveFile();
  return rc;
}
