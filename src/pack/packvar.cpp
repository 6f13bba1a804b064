// PACKVAR and UNPACKVAR: a variable as one byte vector, its header followed by the zlib stream of
// its payload, and back. The payload is compressed straight from the variable's storage and
// expanded straight into the storage of the variable made for it.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "frame/hand_over.h"
#include "frame/messages.h"
#include "pack.h"
#include "pack_core.h"
#include "varhead/varhead.h"

namespace kalders::pack {

namespace {

IDL_VPTR Failed() { return HostApi::MakeLong(kFailed); }

void RefuseType(int type) { Message(M_KALDERS_BADTYPE, IDL_MSG_LONGJMP, HostApi::TypeName(type)); }

// A large packed result is compressed straight into memory of the module's that becomes the
// result's storage: the stream's bytes are written once, into pages touched once. (Compressing
// into scratch room for the bound and copying the stream into a vector of its size touches twice
// the new pages, whose first touch here costs more than the copy.) The block is an anonymous
// mapping whose first kBlockHead bytes hold its length; its length is a multiple of the huge page,
// so that it is placed on a huge-page boundary and made of whole huge pages.
constexpr size_t kDirectBytes = size_t{1} << 20;  // payloads from this size on
constexpr size_t kBlockHead = 64;
constexpr size_t kHugePage = size_t{2} << 20;

unsigned char *MapBlock(size_t bytes) {
  const size_t length = (kBlockHead + bytes + kHugePage - 1) & ~(kHugePage - 1);
  void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  madvise(map, length, MADV_HUGEPAGE);
  memcpy(map, &length, sizeof length);
  return static_cast<unsigned char *>(map) + kBlockHead;
}

void UnmapBlock(UCHAR *data) {
  if (!data) return;
  unsigned char *map = data - kBlockHead;
  size_t length;
  memcpy(&length, map, sizeof length);
  munmap(map, length);
}

// Gives back the pages past the first `used` bytes of the block, which nothing has touched.
void TrimBlock(unsigned char *data, size_t used) {
  unsigned char *map = data - kBlockHead;
  size_t length;
  memcpy(&length, map, sizeof length);
  const size_t keep = (kBlockHead + used + kHugePage - 1) & ~(kHugePage - 1);
  if (keep >= length || munmap(map + keep, length - keep) != 0) return;
  memcpy(map, &keep, sizeof keep);
}

void ReleaseAbandonedBlock(void *data) { UnmapBlock(static_cast<UCHAR *>(data)); }

// A block whose hand-over to the host was cut short by an abort; the next PACKVAR releases it.
HandOverSlot gHandOver{ReleaseAbandonedBlock};

enum class Direct { kPacked, kNoBlock, kFailed };

// Packs a large payload into a block that becomes the byte vector's storage. kNoBlock: no memory
// for the block (the caller goes the host's way, which reports that as the host does); kFailed:
// the stream could not be made.
Direct PackDirect(const varhead::Header &header, const varhead::Payload &payload, size_t capacity,
                  IDL_VPTR *vector) {
  unsigned char *block = MapBlock(varhead::kHeaderSize + capacity);
  if (!block) return Direct::kNoBlock;
  size_t compressed = 0;
  if (!ZlibPack(payload.data, payload.size, block + varhead::kHeaderSize, capacity, &compressed)) {
    UnmapBlock(block);
    return Direct::kFailed;
  }
  varhead::Encode(header, block);
  IDL_MEMINT length = static_cast<IDL_MEMINT>(varhead::kHeaderSize + compressed);
  TrimBlock(block, static_cast<size_t>(length));
  gHandOver.Begin(block);
  *vector = HostApi::ImportArray(1, &length, IDL_TYP_BYTE, block, UnmapBlock, nullptr);
  gHandOver.End();
  // A host that copies imported data keeps nothing of the block.
  if (HostApi::ArrayOf(*vector)->data != block) UnmapBlock(block);
  return Direct::kPacked;
}

}  // namespace

void ReleaseAbandonedPack() { gHandOver.ReleaseAbandoned(); }

IDL_VPTR PACKVAR(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  IDL_VPTR variable = argv[0];
  IDL_VPTR packed = argv[1];
  const int type = HostApi::TypeOf(variable);
  // Pointers and object references get the data-type message rather than the host's own check.
  if (type == IDL_TYP_PTR || type == IDL_TYP_OBJREF) RefuseType(type);
  HostApi::EnsureSimple(variable);
  if (!HostApi::IsNamed(packed)) HostApi::RequireNamed(packed, IDL_MSG_LONGJMP);
  if (varhead::TypeRefused(type)) RefuseType(type);

  varhead::Header header;
  varhead::Payload payload;
  if (varhead::Fill(variable, &header, &payload) != varhead::Status::kOk) return Failed();

  // Room for the zlib stream: 12 + 1.01 x the payload, and never less than zlib's own bound.
  const size_t bytes = payload.size;
  const size_t capacity = std::max<size_t>(12 + bytes + bytes / 100, ZlibPackBound(bytes));
  ReleaseAbandonedPack();
  if (bytes >= kDirectBytes) {
    IDL_VPTR vector = nullptr;
    const Direct direct = PackDirect(header, payload, capacity, &vector);
    if (direct == Direct::kFailed) return Failed();
    if (direct == Direct::kPacked) {
      // The variable's own storage is no longer read: packed may be the same variable.
      HostApi::CopyVar(vector, packed);
      return HostApi::MakeLong(header.byteLength);
    }
  }
  IDL_VPTR scratch = nullptr;
  auto *zdata = reinterpret_cast<unsigned char *>(
      HostApi::Scratch(&scratch, static_cast<IDL_MEMINT>(capacity), 1));
  size_t compressed = 0;
  if (!ZlibPack(payload.data, bytes, zdata, capacity, &compressed)) {
    HostApi::FreeTemp(scratch);
    return Failed();
  }
  // From here on the variable's own storage is no longer read: packed may be the same variable.
  IDL_VPTR vector = nullptr;
  char *out =
      HostApi::MakeVector(IDL_TYP_BYTE, static_cast<IDL_MEMINT>(varhead::kHeaderSize + compressed),
                          IDL_ARR_INI_NOP, &vector);
  varhead::Encode(header, reinterpret_cast<unsigned char *>(out));
  memcpy(out + varhead::kHeaderSize, zdata, compressed);
  HostApi::CopyVar(vector, packed);
  HostApi::FreeTemp(scratch);
  return HostApi::MakeLong(header.byteLength);
}

IDL_VPTR UNPACKVAR(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  IDL_VPTR packed = argv[0];
  IDL_VPTR variable = argv[1];
  HostApi::EnsureSimple(packed);
  if (!HostApi::IsArray(packed)) HostApi::RequireArray(packed, IDL_MSG_LONGJMP);
  if (!HostApi::IsNamed(variable)) HostApi::RequireNamed(variable, IDL_MSG_LONGJMP);
  if (HostApi::TypeOf(packed) != IDL_TYP_BYTE) RefuseType(HostApi::TypeOf(packed));

  const IDL_ARRAY *arr = HostApi::ArrayOf(packed);
  const unsigned char *bytes = arr->data;
  const size_t size = static_cast<size_t>(arr->n_elts);
  varhead::Header header;
  bool foreign = false;
  if (varhead::Read(bytes, size, &header, &foreign) != varhead::Status::kOk) return Failed();
  const size_t zlength = size - varhead::kHeaderSize;
  // A payload the zlib data could never expand to is refused before anything is made for it.
  if (header.byteLength > kMaxInflateRatio * static_cast<int64_t>(zlength)) return Failed();

  // The variable is made aside and moves into `variable` only once its payload is complete, so a
  // failure leaves `variable` as it was; `packed` may be `variable` itself, whose bytes then stay
  // in place until the move.
  varhead::Payload storage;
  varhead::Aside aside;
  varhead::MakeAside(header, &aside, &storage, varhead::ArrayFill::kUnfilled);
  const unsigned char *zdata = bytes + varhead::kHeaderSize;
  size_t produced = 0;
  // The fast decoder settles the common case; zlib decides whatever it leaves undecided.
  bool ok = ChosenDecoder() == Decoder::kFast &&
            ZlibExpandFast(zdata, zlength, storage.data, storage.size, &produced);
  if (!ok) ok = ZlibExpand(zdata, zlength, storage.data, storage.size, &produced);
  // A stream shorter than its header says is as unsound as a corrupt one.
  ok = ok && produced == static_cast<size_t>(header.byteLength);
  if (!ok) {
    varhead::DropAside(&aside);
    return Failed();
  }
  varhead::MoveIn(header, foreign, &aside, variable, storage, produced);
  return HostApi::MakeLong(static_cast<IDL_LONG>(produced));
}

}  // namespace kalders::pack
