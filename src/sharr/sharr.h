// The shared-memory family: host arrays whose data is a mapped view of a file.
//
// SHARR_MAP maps a region of a file and hands the view to the host as an array; the module keeps
// one record per live view and releases it (flush, unmap, close) when the host destroys the
// array, or at exit. SHARR_TEST and SHARR_FLUSH look an array's data up among the records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/host_api.h"

namespace kalders {

namespace sharr {

// One live view. Records are kept between calls, so they come from malloc, not host memory.
struct MappedFile {
  MappedFile *next;  // next record of the list, newest first
  void *view;        // the mapped bytes; also the data of the host array
  size_t bytes;      // size of the view: element size x element count
  uint64_t offset;   // position of the view in the file, bytes
  int readOnly;      // nonzero when mapped for reading only
  int fd;            // the open file
};

// The record whose view is `data`, or null. *before receives the record ahead of it in the list
// (null for the head) when `before` is not null.
MappedFile *FindMapping(const void *data, MappedFile **before);

// Puts a record with a live view at the head of the list.
void AddMapping(MappedFile *record);

// Flushes (unless read-only), unmaps and closes the view whose data is `data`, and forgets its
// record. Data that is not a live view is ignored. The host calls this once for every mapped
// array it destroys.
void ReleaseMapping(UCHAR *data);

// Releases every mapping still live; afterwards the list is empty.
void ReleaseAllMappings();

}  // namespace sharr

IDL_VPTR SHARR_MAP(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SHARR_TEST(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SHARR_FLUSH(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SHARR_ALLOC_MEM(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SHARR_FREE_MEM(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders
