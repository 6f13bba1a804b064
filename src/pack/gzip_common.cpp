// Argument checks and results shared by GZIP and GUNZIP. The checks abort through the host; the
// routines read their keywords and release the processing before any of them runs.
#include "gzip_common.h"

#include <cstring>

namespace kalders::pack {

const char *PathOf(IDL_VPTR v) {
  if (HostApi::IsArray(v)) HostApi::RequireScalar(v, IDL_MSG_LONGJMP);
  return HostApi::StringText(HostApi::StringOf(v));
}

void RequireNamedOutput(IDL_VPTR v) {
  if (!HostApi::IsNamed(v)) HostApi::RequireNamed(v, IDL_MSG_LONGJMP);
}

Bytes DataOf(IDL_VPTR v) {
  const int type = HostApi::TypeOf(v);
  if (HostApi::IsStruct(v) || HostApi::IsFile(v) || type == IDL_TYP_PTR || type == IDL_TYP_OBJREF)
    HostApi::EnsureSimple(v);
  IDL_MEMINT count = 0;
  char *data = nullptr;
  HostApi::VarData(v, &count, &data, 1);
  return {reinterpret_cast<unsigned char *>(data),
          static_cast<size_t>(count * HostApi::TypeSize(type))};
}

void StoreBytes(const unsigned char *data, int64_t length, IDL_VPTR destination) {
  IDL_VPTR vector = nullptr;
  char *out = HostApi::MakeVector(IDL_TYP_BYTE, length, IDL_ARR_INI_NOP, &vector);
  memcpy(out, data, static_cast<size_t>(length));
  HostApi::CopyVar(vector, destination);
}

IDL_VPTR CountResult(int64_t n) {
  return n >= INT32_MIN && n <= INT32_MAX ? HostApi::MakeLong(static_cast<IDL_LONG>(n))
                                          : HostApi::MakeMemInt(static_cast<IDL_MEMINT>(n));
}

}  // namespace kalders::pack
