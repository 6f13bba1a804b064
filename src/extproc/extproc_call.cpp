// The call of a defined routine: its definition arrives with the call (the data of its own
// routine entry), each argument is converted to the C type its signature letter names, the library
// function is called through the call prepared at definition, and its result becomes a new host
// scalar.
//
// Nothing is allocated here: the argument values live in a block on the stack, so that a host
// check that aborts half-way leaves nothing behind. A scalar that already has the slot's type is
// read in place; any other value goes through the host's conversion.
#include <cstring>

#include "extproc/extproc.h"
#include "frame/messages.h"

namespace kalders::extproc {

namespace {

// One argument's value in its own C type.
union ArgValue {
  uint8_t c;
  int16_t i;
  uint16_t u16;
  int32_t l;
  uint32_t u32;
  float f;
  double d;
  void *p;
};

// The foreign result: integers arrive widened to a whole register word.
union ResultValue {
  uint64_t word;
  float f;
  double d;
};

char gEmptyText[] = "";
char gTooFew[] = "too few arguments for this definition";

void RequireScalarArg(IDL_VPTR v) {
  if (HostApi::IsArray(v)) HostApi::RequireScalar(v, IDL_MSG_LONGJMP);
}

// Reads a plain scalar of exactly the slot's type into *out; false for any other value.
inline bool TakeExact(IDL_VPTR v, int type, ArgValue *out) {
  if (HostApi::FlagsOf(v) & (IDL_V_ARR | IDL_V_FILE)) return false;
  const IDL_ALLTYPES *value = HostApi::ValueOf(v);
  switch (type) {
    case kLong:
      if (HostApi::TypeOf(v) != IDL_TYP_LONG) return false;
      out->l = value->l;
      return true;
    case kDouble:
      if (HostApi::TypeOf(v) != IDL_TYP_DOUBLE) return false;
      out->d = value->d;
      return true;
    case kULong:
      if (HostApi::TypeOf(v) != IDL_TYP_ULONG) return false;
      out->u32 = value->ul;
      return true;
    case kInt:
      if (HostApi::TypeOf(v) != IDL_TYP_INT) return false;
      out->i = value->i;
      return true;
    case kUInt:
      if (HostApi::TypeOf(v) != IDL_TYP_UINT) return false;
      out->u16 = value->ui;
      return true;
    case kFloat:
      if (HostApi::TypeOf(v) != IDL_TYP_FLOAT) return false;
      out->f = value->f;
      return true;
    case kByte:
      if (HostApi::TypeOf(v) != IDL_TYP_BYTE) return false;
      out->c = value->c;
      return true;
    default:
      return false;
  }
}

// Converts argument v for a slot of type `type` into *out. Aborts through the host's checks.
void PrepareArgument(IDL_VPTR v, int type, ArgValue *out) {
  if (TakeExact(v, type, out)) return;
  if (HostApi::IsFile(v)) HostApi::RejectFile(v, IDL_MSG_LONGJMP);
  if (HostApi::IsUndefined(v)) HostApi::RejectUndefined(v, IDL_MSG_LONGJMP);
  switch (type) {
    case kByte:
      RequireScalarArg(v);
      out->c = static_cast<uint8_t>(HostApi::ToLong(v));
      break;
    case kInt:
      RequireScalarArg(v);
      out->i = static_cast<int16_t>(HostApi::ToLong(v));
      break;
    case kUInt:
      RequireScalarArg(v);
      out->u16 = static_cast<uint16_t>(HostApi::ToLong(v));
      break;
    case kLong:
      out->l = HostApi::ToLong(v);
      break;
    case kULong:
      out->u32 = HostApi::ToULong(v);
      break;
    case kFloat:
      RequireScalarArg(v);
      out->f = static_cast<float>(HostApi::ToDouble(v));
      break;
    case kDouble:
      out->d = HostApi::ToDouble(v);
      break;
    case kAddress:
      if (HostApi::IsString(v)) {
        // The text itself, or an empty text for the empty string.
        RequireScalarArg(v);
        const IDL_STRING *s = HostApi::StringOf(v);
        out->p = s->s ? s->s : gEmptyText;
      } else if (HostApi::IsArray(v)) {
        // The array's own data, so that the function can fill it in place; a constant or an
        // expression would lose what it writes.
        if (HostApi::FlagsOf(v) & IDL_V_CONST) HostApi::RejectConstant(v, IDL_MSG_LONGJMP);
        if (!HostApi::IsNamed(v)) HostApi::RequireNamed(v, IDL_MSG_LONGJMP);
        out->p = HostApi::ArrayOf(v)->data;
      } else {
        // A number taken as an address, e.g. one an earlier call returned.
        out->p = reinterpret_cast<void *>(HostApi::ToAddress(v));
      }
      break;
    default:
      out->p = nullptr;
      break;
  }
}

IDL_VPTR ResultOf(int type, const ResultValue &r) {
  switch (type) {
    case kByte:
      return HostApi::MakeInt(static_cast<IDL_INT>(static_cast<uint8_t>(r.word)));
    case kInt:
      return HostApi::MakeInt(static_cast<IDL_INT>(static_cast<int16_t>(r.word)));
    case kUInt:
      return HostApi::MakeUInt(static_cast<IDL_UINT>(r.word));
    case kLong:
      return HostApi::MakeLong(static_cast<IDL_LONG>(static_cast<int32_t>(r.word)));
    case kULong:
      return HostApi::MakeULong(static_cast<IDL_ULONG>(r.word));
    case kAddress:
      return HostApi::MakeAddress(static_cast<uintptr_t>(r.word));
    case kFloat: {
      IDL_VPTR v = HostApi::MakeTemp();
      v->type = IDL_TYP_FLOAT;
      HostApi::ValueOf(v)->f = r.f;
      return v;
    }
    case kDouble: {
      IDL_VPTR v = HostApi::MakeTemp();
      v->type = IDL_TYP_DOUBLE;
      HostApi::ValueOf(v)->d = r.d;
      return v;
    }
    default:
      return nullptr;
  }
}

}  // namespace

IDL_VPTR CallDefinition(const ExtProcDef *def, int argc, IDL_VPTR *argv) {
  HostApi::EnterRoutine(def->name);
  ArgValue values[kMaxSlots - 1];
  void *pointers[kMaxSlots - 1];
  const int count = def->sig.slots - 1;
  // The host holds calls to the registered count; one that does not must not make this read past
  // the arguments it passed.
  if (argc < count) Message(M_KALDERS_ERROR, IDL_MSG_LONGJMP, gTooFew);
  for (int k = 0; k < count; ++k) {
    values[k].d = 0;
    PrepareArgument(argv[k], def->sig.types[k + 1], &values[k]);
    pointers[k] = &values[k];
  }
  ResultValue result;
  result.word = 0;
  platform::Platform().callForeign(def->plan, def->entry, pointers, &result);
  IDL_VPTR value = ResultOf(def->sig.types[0], result);
  HostApi::LeaveRoutine();
  return value;
}

void *RunDefinition(void *def, int argc, void **argv) {
  return CallDefinition(static_cast<const ExtProcDef *>(def), argc,
                        reinterpret_cast<IDL_VPTR *>(argv));
}

}  // namespace kalders::extproc
