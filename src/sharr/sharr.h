// The shared-memory family: host arrays whose data is a mapped view of a file.
//
// SHARR_MAP maps a region of a file and hands the view to the host as an array; the module keeps
// one record per live view and releases it (flush, unmap, close) when the host destroys the
// array, or at exit. SHARR_TEST and SHARR_FLUSH look an array's data up among the records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/hand_over.h"
#include "frame/host_api.h"

namespace kalders::sharr {

// One live view. Records are kept between calls, so they come from malloc, not host memory.
struct MappedFile {
  MappedFile *next;  // next record of the list, newest first
  void *view;        // the mapped bytes; also the data of the host array
  size_t bytes;      // size of the view: element size x element count
  uint64_t offset;   // position of the view in the file, bytes
  int readOnly;      // nonzero when mapped for reading only
  int fd;            // the open file
};

// Gives back a view whose hand-over to the host never finished (the slot's release).
void ReleaseAbandonedView(void *view);

// What the family keeps between calls.
struct FamilyState {
  MappedFile *mappings = nullptr;  // newest first; empty at load and after the exit handler
  // The view being handed to the host by SHARR_MAP, until the host has taken it. Still held at
  // the next call of the family means the hand-over aborted (the host ran out of memory making
  // the array): no array owns the view, so it is released then (or by the exit handler).
  HandOverSlot handOver{ReleaseAbandonedView};
};
extern FamilyState gState;

// The state at load: no mappings, nothing being handed over.
void InitFamilyState();
// Releases every mapping still live; afterwards the list is empty (the exit handler's work).
void ExitFamilyState();

// The record whose view is `data`, or null. *before receives the record ahead of it in the list
// (null for the head) when `before` is not null.
MappedFile *FindMapping(const void *data, MappedFile **before);

// Puts a record with a live view at the head of the list.
void AddMapping(MappedFile *record);

// Flushes (unless read-only), unmaps and closes the view whose data is `data`, and forgets its
// record. Data that is not a live view is ignored. The host calls this once for every mapped
// array it destroys.
void ReleaseMapping(UCHAR *data);

// Results of SHARR_TEST, SHARR_FLUSH and the reserved routines.
enum TestResult : int {
  kNotMapped = 0,  // the array's data is not a live view
  kMapped = 1,     // the array's data is a live view of SHARR_MAP
};
enum FlushResult : int {
  kFlushed = 0,       // the view's changes are on the disk
  kReadOnlyView = 1,  // a read-only view has nothing to write
  kNotAView = -1,     // the array's data is not a live view
  kFlushFailed = -2,  // the system could not write the changes (they may not be on the disk)
};
enum ReservedResult : int {
  kReserved = -1,  // SHARR_ALLOC_MEM and SHARR_FREE_MEM do nothing
};

IDL_VPTR SHARR_MAP(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SHARR_TEST(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SHARR_FLUSH(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SHARR_ALLOC_MEM(int argc, IDL_VPTR *argv, char *argk);
IDL_VPTR SHARR_FREE_MEM(int argc, IDL_VPTR *argv, char *argk);

}  // namespace kalders::sharr
