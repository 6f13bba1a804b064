// SHARR_MAP, SHARR_TEST, SHARR_FLUSH and the two reserved routines, over the list of live views.
#include <cstdlib>

#include "frame/keyword_exit.h"
#include "sharr/sharr.h"
#include "sharr/sharr_platform.h"

namespace kalders {

namespace sharr {

namespace {

MappedFile *gMappedFiles = nullptr;  // newest first; empty at load and after the exit handler

// The view being handed to the host by SHARR_MAP, until the host has taken it. Still set at the
// next call of the family means the hand-over aborted (the host ran out of memory making the
// array): no array owns the view, so it is released then (or by the exit handler).
void *gHandingOver = nullptr;

}  // namespace

MappedFile *FindMapping(const void *data, MappedFile **before) {
  MappedFile *previous = nullptr;
  for (MappedFile *m = gMappedFiles; m; previous = m, m = m->next) {
    if (m->view == data) {
      if (before) *before = previous;
      return m;
    }
  }
  return nullptr;
}

void AddMapping(MappedFile *record) {
  record->next = gMappedFiles;
  gMappedFiles = record;
}

void ReleaseMapping(UCHAR *data) {
  MappedFile *before;
  MappedFile *m = FindMapping(data, &before);
  if (!m) return;
  if (gHandingOver == data) gHandingOver = nullptr;  // the host took the view, then let it go
  // Changes reach the file before the view goes away.
  if (!m->readOnly) FlushView(m->view, m->bytes);
  CloseMappedView(m->view, m->bytes, m->fd);
  (before ? before->next : gMappedFiles) = m->next;
  free(m);
}

void BeginHandOver(void *view) { gHandingOver = view; }
void EndHandOver() { gHandingOver = nullptr; }

void ReleaseAbandonedHandOver() {
  if (!gHandingOver) return;
  void *view = gHandingOver;
  gHandingOver = nullptr;
  ReleaseMapping(static_cast<UCHAR *>(view));
}

void ReleaseAllMappings() {
  gHandingOver = nullptr;
  while (gMappedFiles) ReleaseMapping(static_cast<UCHAR *>(gMappedFiles->view));
}

}  // namespace sharr

namespace {

using sharr::MappedFile;

// Keyword slots of SHARR_MAP (zero when absent).
IDL_LONG gCreate;
IDL_ULONG64 gOffset;
IDL_LONG gReadOnly;

IDL_KW_PAR gMapKeywords[] = {
    {const_cast<char *>(""), 0, 0, 0, nullptr, nullptr},
    {const_cast<char *>("CREATE"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gCreate)},
    {const_cast<char *>("OFFSET"), IDL_TYP_ULONG64, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gOffset)},
    {const_cast<char *>("READONLY"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gReadOnly)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

bool Accepted(IDL_LONG type) {
  switch (type) {
    case IDL_TYP_BYTE:
    case IDL_TYP_INT:
    case IDL_TYP_LONG:
    case IDL_TYP_FLOAT:
    case IDL_TYP_DOUBLE:
    case IDL_TYP_COMPLEX:
    case IDL_TYP_UINT:
    case IDL_TYP_ULONG:
    case IDL_TYP_LONG64:
    case IDL_TYP_ULONG64:
      return true;
    default:
      return false;
  }
}

// The ways out of SHARR_MAP before the array exists: each releases the converted dimensions and
// the keyword processing, then aborts with its message.
void Abandon(IDL_VPTR dims, IDL_VPTR converted) {
  if (converted != dims) HostApi::FreeTemp(converted);
  ReleaseKeywords();
}
IDL_VPTR FailCheck(void (*check)(HostApi::Var, int), HostApi::Var v) {
  ReleaseAndCheck(check, v);
  return nullptr;  // not reached: the check aborts
}

}  // namespace

IDL_VPTR SHARR_MAP(int argc, IDL_VPTR *argv, char *argk) {
  sharr::ReleaseAbandonedHandOver();
  IDL_VPTR plain[3];
  HostApi::KeywordCleanup(IDL_KW_MARK);
  HostApi::GetKeywords(argc, argv, argk, gMapKeywords, plain, 1);
  IDL_VPTR name = plain[0], dims = plain[2];
  if (!HostApi::IsString(name)) return FailCheck(HostApi::RequireString, name);
  // Only a scalar string carries a file name; an array's value is not a string descriptor.
  if (HostApi::IsArray(name)) return FailCheck(HostApi::RequireScalar, name);
  if (!HostApi::IsArray(dims)) return FailCheck(HostApi::RequireArray, dims);
  // The dimensions' conversion below refuses structures, file variables, pointers and objects.
  if (HostApi::IsStruct(dims)) return FailCheck(HostApi::RejectStruct, dims);
  if (HostApi::IsFile(dims)) return FailCheck(HostApi::RejectFile, dims);
  if (HostApi::TypeOf(dims) == IDL_TYP_PTR || HostApi::TypeOf(dims) == IDL_TYP_OBJREF)
    return FailCheck([](HostApi::Var v, int) { HostApi::EnsureSimple(v); }, dims);
  RequireScalarAfterKeywords(plain[1]);

  const IDL_LONG type = HostApi::ToLong(plain[1]);
  if (!Accepted(type)) {
    ReleaseAndFail(M_KALDERS_BADTYPE,
                   HostApi::TypeName(type >= 0 && type < IDL_NUM_TYPES ? type : IDL_TYP_UNDEF));
    return nullptr;
  }

  // The array's shape, checked here so that handing the view to the host cannot fail later.
  IDL_VPTR converted = HostApi::ConvertLong(1, &dims);
  const IDL_ARRAY *dimArr = HostApi::ArrayOf(converted);
  const int nDim = static_cast<int>(dimArr->n_elts);
  const IDL_LONG *given = reinterpret_cast<const IDL_LONG *>(dimArr->data);
  IDL_MEMINT shape[IDL_MAX_ARRAY_DIM];
  uint64_t bytes = static_cast<uint64_t>(HostApi::TypeSize(type));
  bool valid = dimArr->n_elts >= 1 && dimArr->n_elts <= IDL_MAX_ARRAY_DIM;
  for (int i = 0; valid && i < nDim; ++i) {
    shape[i] = given[i];
    valid =
        given[i] >= 1 && !__builtin_mul_overflow(bytes, static_cast<uint64_t>(given[i]), &bytes);
  }
  if (!valid || bytes > static_cast<uint64_t>(INT64_MAX)) {
    Abandon(dims, converted);
    Message(M_KALDERS_BADDIMS, IDL_MSG_LONGJMP, "dimension");
    return nullptr;
  }

  auto *record = static_cast<MappedFile *>(malloc(sizeof(MappedFile)));
  if (!record) {
    Abandon(dims, converted);
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, "Unable to allocate memory for the mapping");
    return nullptr;
  }
  record->next = nullptr;
  record->view = nullptr;
  record->bytes = static_cast<size_t>(bytes);
  record->offset = gOffset;
  record->readOnly = gReadOnly != 0;
  record->fd = -1;

  sharr::OpenView opened;
  const sharr::MapStep step =
      sharr::OpenMappedView(HostApi::StringText(HostApi::StringOf(name)), gCreate != 0,
                            record->readOnly != 0, record->offset, record->bytes, &opened);
  if (step != sharr::kMapOk) {
    free(record);
    Abandon(dims, converted);
    // The texts name the steps as callers have always matched them.
    const char *text = step == sharr::kMapOpen     ? "Invalid CreateFile()"
                       : step == sharr::kMapObject ? "Invalid CreateFileMapping()"
                                                   : "Invalid MapViewOfFile()";
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, text);
    return nullptr;
  }
  record->view = opened.view;
  record->fd = opened.fd;
  // Listed before the host sees the array, so that the exit handler finds it whatever happens.
  sharr::AddMapping(record);
  // Nothing is refused from here on: the dimension temporary and keyword processing go before
  // the hand-over, which is then the only step left that can abort.
  if (converted != dims) HostApi::FreeTemp(converted);
  ReleaseKeywords();
  sharr::BeginHandOver(opened.view);
  IDL_VPTR result = HostApi::ImportArray(nDim, shape, type, static_cast<UCHAR *>(opened.view),
                                         sharr::ReleaseMapping, nullptr);
  sharr::EndHandOver();
  // A host that copies imported data into memory of its own leaves the view without a user:
  // its array does not share the file, and the host need never call back for the view.
  if (HostApi::ArrayOf(result)->data != opened.view)
    sharr::ReleaseMapping(static_cast<UCHAR *>(opened.view));
  return result;
}

IDL_VPTR SHARR_TEST(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  sharr::ReleaseAbandonedHandOver();
  if (!HostApi::IsArray(argv[0])) HostApi::RequireArray(argv[0], IDL_MSG_LONGJMP);
  return HostApi::MakeLong(sharr::FindMapping(HostApi::ArrayOf(argv[0])->data, nullptr) ? 1 : 0);
}

IDL_VPTR SHARR_FLUSH(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  sharr::ReleaseAbandonedHandOver();
  if (!HostApi::IsArray(argv[0])) HostApi::RequireArray(argv[0], IDL_MSG_LONGJMP);
  MappedFile *m = sharr::FindMapping(HostApi::ArrayOf(argv[0])->data, nullptr);
  if (!m) return HostApi::MakeLong(-1);
  if (m->readOnly) return HostApi::MakeLong(1);
  // A flush that failed (the changes may not be on the disk) is -2, not success.
  return HostApi::MakeLong(sharr::FlushView(m->view, m->bytes) ? 0 : -2);
}

// Reserved entry points: they answer -1 and do nothing else.
IDL_VPTR SHARR_ALLOC_MEM(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argv;
  (void)argk;
  return HostApi::MakeLong(-1);
}

IDL_VPTR SHARR_FREE_MEM(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argv;
  (void)argk;
  return HostApi::MakeLong(-1);
}

}  // namespace kalders
