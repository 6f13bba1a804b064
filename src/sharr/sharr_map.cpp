// SHARR_MAP: maps a region of a file and hands the view to the host as an array.
#include <cstddef>
#include <cstdlib>

#include "frame/keyword_table.h"
#include "sharr/sharr.h"
#include "sharr/sharr_platform.h"

namespace kalders::sharr {

namespace {

// SHARR_MAP's keywords, all numbers: released as soon as they are read.
struct Keywords {
  int release;
  IDL_LONG create;
  IDL_ULONG64 offset;
  IDL_LONG readOnly;
};

constexpr KeywordTable<Keywords, 3> kKeywords{{
    KeywordValue("CREATE", IDL_TYP_LONG, offsetof(Keywords, create)),
    KeywordValue("OFFSET", IDL_TYP_ULONG64, offsetof(Keywords, offset)),
    KeywordValue("READONLY", IDL_TYP_LONG, offsetof(Keywords, readOnly)),
}};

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

// The ways out of SHARR_MAP before the array exists release the converted dimensions first.
void FreeConverted(IDL_VPTR dims, IDL_VPTR converted) {
  if (converted != dims) HostApi::FreeTemp(converted);
}
IDL_VPTR Refuse(void (*check)(HostApi::Var, int), HostApi::Var v) {
  check(v, IDL_MSG_LONGJMP);
  return nullptr;  // not reached: the check aborts
}

}  // namespace

IDL_VPTR SHARR_MAP(int argc, IDL_VPTR *argv, char *argk) {
  gState.handOver.ReleaseAbandoned();
  IDL_VPTR plain[3];
  Keywords kw;
  kKeywords.Read(argc, argv, argk, plain, &kw);
  kKeywords.Release(&kw);
  IDL_VPTR name = plain[0], dims = plain[2];
  if (!HostApi::IsString(name)) return Refuse(HostApi::RequireString, name);
  // Only a scalar string carries a file name; an array's value is not a string descriptor.
  if (HostApi::IsArray(name)) return Refuse(HostApi::RequireScalar, name);
  if (!HostApi::IsArray(dims)) return Refuse(HostApi::RequireArray, dims);
  // The dimensions' conversion below refuses structures, file variables, pointers and objects.
  if (HostApi::IsStruct(dims)) return Refuse(HostApi::RejectStruct, dims);
  if (HostApi::IsFile(dims)) return Refuse(HostApi::RejectFile, dims);
  if (HostApi::TypeOf(dims) == IDL_TYP_PTR || HostApi::TypeOf(dims) == IDL_TYP_OBJREF)
    return Refuse([](HostApi::Var v, int) { HostApi::EnsureSimple(v); }, dims);
  RequireScalarAfterKeywords(plain[1]);

  const IDL_LONG type = HostApi::ToLong(plain[1]);
  if (!Accepted(type)) {
    Message(M_KALDERS_BADTYPE, IDL_MSG_LONGJMP,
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
    FreeConverted(dims, converted);
    Message(M_KALDERS_BADDIMS, IDL_MSG_LONGJMP, "dimension");
    return nullptr;
  }

  auto *record = static_cast<MappedFile *>(malloc(sizeof(MappedFile)));
  if (!record) {
    FreeConverted(dims, converted);
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, "Unable to allocate memory for the mapping");
    return nullptr;
  }
  record->next = nullptr;
  record->view = nullptr;
  record->bytes = static_cast<size_t>(bytes);
  record->offset = kw.offset;
  record->readOnly = kw.readOnly != 0;
  record->fd = -1;

  platform::OpenView opened;
  const platform::MapStep step = platform::Platform().openMappedView(
      HostApi::Text(name), kw.create != 0, record->readOnly != 0, record->offset, record->bytes,
      &opened);
  if (step != platform::kMapOk) {
    free(record);
    FreeConverted(dims, converted);
    // The texts name the steps as callers have always matched them.
    const char *text = step == platform::kMapOpen     ? "Invalid CreateFile()"
                       : step == platform::kMapObject ? "Invalid CreateFileMapping()"
                                                      : "Invalid MapViewOfFile()";
    Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, text);
    return nullptr;
  }
  record->view = opened.view;
  record->fd = opened.fd;
  // Listed before the host sees the array, so that the exit handler finds it whatever happens.
  AddMapping(record);
  // Nothing is refused from here on: the dimension temporary goes before the hand-over, which is
  // then the only step left that can abort.
  FreeConverted(dims, converted);
  gState.handOver.Begin(opened.view);
  IDL_VPTR result = HostApi::ImportArray(nDim, shape, type, static_cast<UCHAR *>(opened.view),
                                         ReleaseMapping, nullptr);
  gState.handOver.End();
  // A host that copies imported data into memory of its own leaves the view without a user:
  // its array does not share the file, and the host need never call back for the view.
  if (HostApi::ArrayOf(result)->data != opened.view)
    ReleaseMapping(static_cast<UCHAR *>(opened.view));
  return result;
}

}  // namespace kalders::sharr
