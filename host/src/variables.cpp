// Variables of the embedded host: temporaries, named variables, array and string storage, and the
// API functions that make, copy and free them.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "host_state.h"

namespace khost {

namespace {

// 2 << 20 is 2,097,152 bytes (2 MiB). Requests at or above this are mapped, smaller ones use the C
// heap.
constexpr IDL_MEMINT kHugeThreshold = 2 << 20;  // large arrays go to their own mapping
// These bits in IDL_ARRAY.flags tell FreeArray and FreeData how to release the data. Mapped data
// goes back through munmap, and imported data is never freed by the host.
constexpr UCHAR kDataMapped = 0x01;             // IDL_ARRAY.flags: data came from mmap
constexpr UCHAR kDataImported = 0x02;  // IDL_ARRAY.flags: data belongs to whoever imported it

#if defined(KALDERS_ADDRESS_SANITIZER)
constexpr bool kUseMappings = false;  // keep large arrays visible to the address sanitizer
#else
constexpr bool kUseMappings = true;
#endif

}  // namespace

// Large arrays are mapped with transparent huge pages advised: here the first touch of each 4 KiB
// page costs about 10 us, which dominates the time to fill a large new array.
UCHAR *AllocData(IDL_MEMINT bytes, bool zero, UCHAR *flags) {
  // A zero or negative request becomes one byte, so neither mmap nor malloc sees a zero size.
  // FreeData rounds the same way for munmap.
  if (bytes <= 0) bytes = 1;
  if (kUseMappings && bytes >= kHugeThreshold) {
    void *p = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // The huge-page advice is only a hint and its result is ignored. The mapping works either way.
    madvise(p, static_cast<size_t>(bytes), MADV_HUGEPAGE);
    *flags |= kDataMapped;
    return static_cast<UCHAR *>(p);  // anonymous mappings are zero already
  }
  // Returns null when the heap is out of memory, and callers check for it. zero picks calloc over
  // malloc.
  void *p = zero ? calloc(1, static_cast<size_t>(bytes)) : malloc(static_cast<size_t>(bytes));
  return static_cast<UCHAR *>(p);
}

// bytes and flags must be those that AllocData used and set for this block. Otherwise munmap gets
// the wrong length, or mapped memory reaches free.
void FreeData(UCHAR *data, IDL_MEMINT bytes, UCHAR flags) {
  if (!data) return;
  if (flags & kDataMapped) {
    munmap(data, static_cast<size_t>(bytes <= 0 ? 1 : bytes));
  } else {
    free(data);
  }
}

// Element size of a type. A structure is as long as its definition, or 0 without one.
IDL_MEMINT ElementSize(int type, IDL_StructDefPtr sdef) {
  if (type == IDL_TYP_STRUCT) return sdef ? sdef->length : 0;
  return TypeSize(type);
}

// The old text is freed only when stype is 0. The new text is copied into a fresh buffer with a
// terminating NUL. Empty text leaves a null pointer and slen 0. text must not point into s->s,
// because the old buffer is freed before the copy, so IDL_StrStore copies its input first.
void StoreText(IDL_STRING *s, const char *text, size_t n) {
  if (s->s && s->stype == 0) free(s->s);
  s->stype = 0;
  if (n == 0) {
    s->s = nullptr;
    s->slen = 0;
    return;
  }
  s->s = static_cast<char *>(malloc(n + 1));
  memcpy(s->s, text, n);
  s->s[n] = '\0';
  s->slen = static_cast<IDL_STRING_SLEN_T>(n);
}

// Frees each string the host owns (stype 0) and leaves every descriptor empty. The array holding
// the descriptors stays.
static void FreeStrings(IDL_STRING *s, IDL_MEMINT count) {
  for (IDL_MEMINT i = 0; i < count; ++i) {
    if (s[i].s && s[i].stype == 0) free(s[i].s);
    s[i].s = nullptr;
    s[i].slen = 0;
  }
}

// Walks count records of sdef->length bytes. It frees the strings of string tags and recurses into
// nested tags, nElts elements each. The data block itself is left to the caller.
void FreeStructData(_idl_structure *sdef, UCHAR *data, IDL_MEMINT count) {
  for (IDL_MEMINT r = 0; r < count; ++r) {
    UCHAR *record = data + r * sdef->length;
    for (auto &tag : sdef->tags) {
      if (tag.type == IDL_TYP_STRING)
        FreeStrings(reinterpret_cast<IDL_STRING *>(record + tag.offset), tag.nElts);
      else if (tag.type == IDL_TYP_STRUCT)
        FreeStructData(tag.sdef, record + tag.offset, tag.nElts);
    }
  }
}

static void CopyStrings(const IDL_STRING *src, IDL_STRING *dst, IDL_MEMINT count) {
  for (IDL_MEMINT i = 0; i < count; ++i) {
    // dst is a bitwise copy sharing src's buffers. Clearing it first stops StoreText from freeing
    // src's text.
    dst[i] = IDL_STRING{};
    StoreText(&dst[i], src[i].s ? src[i].s : "", static_cast<size_t>(src[i].slen));
  }
}

// dst holds a bitwise copy of src; this makes its strings its own.
void CopyStructData(_idl_structure *sdef, const UCHAR *src, UCHAR *dst, IDL_MEMINT count) {
  for (IDL_MEMINT r = 0; r < count; ++r) {
    for (auto &tag : sdef->tags) {
      // Byte position of this tag in record r, e.g. record 2 of a 16-byte structure, tag at offset
      // 8: 2 * 16 + 8 = 40.
      IDL_MEMINT at = r * sdef->length + tag.offset;
      if (tag.type == IDL_TYP_STRING)
        CopyStrings(reinterpret_cast<const IDL_STRING *>(src + at),
                    reinterpret_cast<IDL_STRING *>(dst + at), tag.nElts);
      else if (tag.type == IDL_TYP_STRUCT)
        CopyStructData(tag.sdef, src + at, dst + at, tag.nElts);
    }
  }
}

// Imported data goes only to the importer's callback. Host data first frees the strings inside
// string or structure elements, then the block itself. The descriptor is deleted in both cases.
static void FreeArray(IDL_ARRAY *arr, int type, IDL_StructDefPtr sdef) {
  if (!arr) return;
  if (arr->flags & kDataImported) {
    // Imported: the owner frees the data (through its callback, exactly once, if it gave one).
    IDL_ARRAY_FREE_CB cb = arr->free_cb;
    // The callback is cleared before it runs, so the descriptor never names it again after the
    // data is handed back.
    arr->free_cb = nullptr;
    if (cb) cb(arr->data);
  } else {
    if (type == IDL_TYP_STRING) FreeStrings(reinterpret_cast<IDL_STRING *>(arr->data), arr->n_elts);
    if (type == IDL_TYP_STRUCT && sdef) FreeStructData(sdef, arr->data, arr->n_elts);
    FreeData(arr->data, arr->arr_len, arr->flags);
  }
  delete arr;
}

void FreeValue(IDL_VPTR v) {
  // Structure values also carry IDL_V_ARR, so this test must come before the array test.
  // Afterwards the variable is undefined, keeps only its TEMP and CONST flags, and has a zeroed
  // value.
  if (v->flags & IDL_V_STRUCT) {
    FreeArray(v->value.s.arr, IDL_TYP_STRUCT, v->value.s.sdef);
  } else if (v->flags & IDL_V_ARR) {
    FreeArray(v->value.arr, v->type, nullptr);
  } else if (v->type == IDL_TYP_STRING) {
    FreeStrings(&v->value.str, 1);
  }
  v->type = IDL_TYP_UNDEF;
  v->flags &= static_cast<UCHAR>(IDL_V_TEMP | IDL_V_CONST);
  memset(&v->value, 0, sizeof v->value);
}

IDL_VPTR NewTemp() {
  // Each temporary is recorded with the number of frames open when it is made. An aborting call
  // frees all those at or above its depth, and EndCall lowers the depth of those that outlive a
  // finished call.
  auto *v = new IDL_VARIABLE{};
  v->flags = IDL_V_TEMP;
  State().temporaries.emplace(v, State().frames.size());
  return v;
}

void DestroyTemp(IDL_VPTR v) {
  if (!v) return;
  auto &temps = State().temporaries;
  // Destroys only temporaries that are still recorded. Named variables and pointers already
  // destroyed are left as they are.
  if (!temps.count(v)) return;  // not a live temporary of ours: ignore, as a host does
  FreeValue(v);
  temps.erase(v);
  delete v;
}

void DestroyTempsFromDepth(size_t depth) {
  // Pointers are gathered first because DestroyTemp erases from the map that this loop walks.
  std::vector<IDL_VPTR> doomed;
  for (auto &entry : State().temporaries)
    if (entry.second >= depth) doomed.push_back(entry.first);
  for (IDL_VPTR v : doomed) DestroyTemp(v);
}

IDL_ARRAY *NewArrayDesc(int type, IDL_MEMINT eltLen, int nDim, const IDL_MEMINT *dims, int init) {
  // Each bad dimension count, non-positive dimension or overflowing product aborts the current
  // call. For example, dims {1000, 1000} with 8-byte elements gives 8,000,000 bytes, above the
  // mapping threshold.
  if (nDim < 1 || nDim > IDL_MAX_ARRAY_DIM) AbortCall("Array dimensions must be from 1 to 8.");
  IDL_MEMINT n = 1;
  for (int i = 0; i < nDim; ++i) {
    if (dims[i] < 1) AbortCall("Array dimensions must be greater than 0.");
    if (__builtin_mul_overflow(n, dims[i], &n)) AbortCall("Array has too many elements.");
  }
  IDL_MEMINT bytes;
  if (__builtin_mul_overflow(n, eltLen, &bytes)) AbortCall("Array has too many elements.");
  auto *arr = new IDL_ARRAY{};
  arr->elt_len = eltLen;
  arr->arr_len = bytes;
  arr->n_elts = n;
  arr->n_dim = static_cast<UCHAR>(nDim);
  for (int i = 0; i < nDim; ++i) arr->dim[i] = dims[i];
  // String and structure data is always zeroed, because their descriptors must start empty.
  // IDL_ARR_INI_NOP leaves only other types unset.
  bool zero = init != IDL_ARR_INI_NOP || type == IDL_TYP_STRING || type == IDL_TYP_STRUCT;
  const int64_t limit = State().arrayByteLimit;
  // A positive arrayByteLimit makes any larger array fail as though memory ran out. Zero or a
  // negative limit means no limit.
  arr->data = limit > 0 && bytes > limit ? nullptr : AllocData(bytes, zero, &arr->flags);
  if (!arr->data) {
    delete arr;
    AbortCall("Unable to allocate memory: to make array.");
  }
  // Each element i gets the value i converted to the array's type, e.g. a FLOAT array of 3 holds
  // 0.0, 1.0 and 2.0.
  if (init == IDL_ARR_INI_INDEX && type != IDL_TYP_STRUCT) {
    for (IDL_MEMINT i = 0; i < n; ++i) {
      IDL_LONG64 index = i;
      ConvertElements(IDL_TYP_LONG64, &index, type, arr->data + i * eltLen, 1);
    }
  }
  return arr;
}

void CopyValueDeep(IDL_VPTR src, IDL_VPTR dst) {
  // dst's old value is not freed here, so callers such as IDL_VarCopy free it first. dst keeps its
  // own TEMP and CONST flags and takes ARR and STRUCT from src.
  dst->type = src->type;
  dst->flags = static_cast<UCHAR>((dst->flags & (IDL_V_TEMP | IDL_V_CONST)) |
                                  (src->flags & (IDL_V_ARR | IDL_V_STRUCT)));
  if (src->flags & (IDL_V_ARR | IDL_V_STRUCT)) {
    const IDL_ARRAY *s = src->value.arr;
    // The descriptor is copied and gets fresh data of its own, with no callback and no imported
    // mark. String contents, including those inside structures, are then duplicated.
    auto *arr = new IDL_ARRAY{};
    *arr = *s;
    arr->free_cb = nullptr;
    arr->flags = 0;
    arr->data = AllocData(s->arr_len, false, &arr->flags);
    memcpy(arr->data, s->data, static_cast<size_t>(s->arr_len));
    if (src->type == IDL_TYP_STRING) {
      CopyStrings(reinterpret_cast<IDL_STRING *>(s->data),
                  reinterpret_cast<IDL_STRING *>(arr->data), s->n_elts);
    } else if (src->flags & IDL_V_STRUCT) {
      CopyStructData(src->value.s.sdef, s->data, arr->data, s->n_elts);
    }
    dst->value = src->value;
    dst->value.arr = arr;
  } else if (src->type == IDL_TYP_STRING) {
    dst->value.str = IDL_STRING{};
    StoreText(&dst->value.str, src->value.str.s ? src->value.str.s : "",
              static_cast<size_t>(src->value.str.slen));
  } else {
    dst->value = src->value;
  }
}

/* ---- Public C++ helpers ------------------------------------------------------------------------
 */

IDL_VPTR NewNamed(const std::string &name) {
  // A named variable is recorded with its name, not as a temporary. It lives until DeleteNamed or
  // Shutdown, and DestroyTemp and Release ignore it.
  auto *v = new IDL_VARIABLE{};
  State().named[v] = name;
  return v;
}

void DeleteNamed(IDL_VPTR named) {
  auto &map = State().named;
  // A pointer that is not a live named variable is ignored.
  if (!map.count(named)) return;
  FreeValue(named);
  map.erase(named);
  delete named;
}

std::string NameOf(IDL_VPTR v) {
  auto it = State().named.find(v);
  return it == State().named.end() ? std::string() : it->second;
}

void Release(IDL_VPTR temp) { DestroyTemp(temp); }

int64_t LiveTemporaries() { return static_cast<int64_t>(State().temporaries.size()); }
int64_t LiveMemAllocBytes() { return State().memAllocBytes; }

IDL_VPTR ScalarOf(int type, const void *value) {
  // A string value gets its own copy of the text. Any other type copies TypeSize(type) bytes from
  // value.
  IDL_VPTR v = NewTemp();
  v->type = static_cast<UCHAR>(type);
  if (type == IDL_TYP_STRING) {
    const auto *s = static_cast<const IDL_STRING *>(value);
    StoreText(&v->value.str, s->s ? s->s : "", static_cast<size_t>(s->slen));
  } else {
    memcpy(&v->value, value, static_cast<size_t>(TypeSize(type)));
  }
  return v;
}

IDL_VPTR StringOf(const std::string &text) { return IDL_StrToSTRING(text.c_str()); }

IDL_VPTR ArrayOf(int type, const std::vector<IDL_MEMINT> &dims, const void *data) {
  IDL_VPTR v = nullptr;
  std::vector<IDL_MEMINT> d = dims;
  // The array starts zeroed and data, if given, must hold n_elts elements. Strings are duplicated
  // into the empty descriptors, and other types are copied as raw bytes.
  char *out = IDL_MakeTempArray(type, static_cast<int>(d.size()), d.data(), IDL_ARR_INI_ZERO, &v);
  if (data) {
    if (type == IDL_TYP_STRING) {
      CopyStrings(static_cast<const IDL_STRING *>(data), reinterpret_cast<IDL_STRING *>(out),
                  v->value.arr->n_elts);
    } else {
      memcpy(out, data, static_cast<size_t>(v->value.arr->arr_len));
    }
  }
  return v;
}

IDL_VPTR StringArrayOf(const std::vector<IDL_MEMINT> &dims, const std::vector<std::string> &texts) {
  IDL_VPTR v = ArrayOf(IDL_TYP_STRING, dims, nullptr);
  auto *s = reinterpret_cast<IDL_STRING *>(v->value.arr->data);
  // Missing texts leave the remaining elements empty, and extra texts are ignored.
  for (IDL_MEMINT i = 0; i < v->value.arr->n_elts && i < static_cast<IDL_MEMINT>(texts.size()); ++i)
    StoreText(&s[i], texts[i].data(), texts[i].size());
  return v;
}

std::vector<IDL_MEMINT> DimsOf(IDL_VPTR v) {
  if (!(v->flags & IDL_V_ARR)) return {};
  return std::vector<IDL_MEMINT>(v->value.arr->dim, v->value.arr->dim + v->value.arr->n_dim);
}

std::vector<double> ValuesAsDouble(IDL_VPTR v) {
  // A scalar is read from the variable's value field as one element. Undefined and structure
  // values give an empty vector.
  IDL_MEMINT n = 1;
  const void *data = &v->value;
  if (v->flags & IDL_V_ARR) {
    n = v->value.arr->n_elts;
    data = v->value.arr->data;
  }
  std::vector<double> out(static_cast<size_t>(n));
  if (v->type == IDL_TYP_UNDEF || v->type == IDL_TYP_STRUCT) return {};
  ConvertElements(v->type, data, IDL_TYP_DOUBLE, out.data(), n);
  return out;
}

std::vector<std::string> StringsOf(IDL_VPTR v) {
  // A value that is not a string gives an empty vector. A scalar string gives one entry, and a
  // null text reads as "".
  if (v->type != IDL_TYP_STRING) return {};
  if (!(v->flags & IDL_V_ARR)) return {v->value.str.s ? v->value.str.s : ""};
  std::vector<std::string> out;
  auto *s = reinterpret_cast<IDL_STRING *>(v->value.arr->data);
  for (IDL_MEMINT i = 0; i < v->value.arr->n_elts; ++i) out.emplace_back(s[i].s ? s[i].s : "");
  return out;
}

}  // namespace khost

using namespace khost;

/* ---- API: temporaries --------------------------------------------------------------------------
 */

KHOST_EXPORT IDL_VPTR IDL_Gettmp(void) { return NewTemp(); }

template <typename T>
static IDL_VPTR ScalarTemp(int type, T value) {
  IDL_VPTR v = NewTemp();
  v->type = static_cast<UCHAR>(type);
  // Copies exactly sizeof(T) bytes of value into the start of the value union.
  memcpy(&v->value, &value, sizeof value);
  return v;
}

KHOST_EXPORT IDL_VPTR IDL_GettmpInt(IDL_INT value) { return ScalarTemp(IDL_TYP_INT, value); }
KHOST_EXPORT IDL_VPTR IDL_GettmpUInt(IDL_UINT value) { return ScalarTemp(IDL_TYP_UINT, value); }
KHOST_EXPORT IDL_VPTR IDL_GettmpLong(IDL_LONG value) { return ScalarTemp(IDL_TYP_LONG, value); }
KHOST_EXPORT IDL_VPTR IDL_GettmpULong(IDL_ULONG value) { return ScalarTemp(IDL_TYP_ULONG, value); }
KHOST_EXPORT IDL_VPTR IDL_GettmpMEMINT(IDL_MEMINT value) {
  // A MEMINT is stored as a LONG64.
  return ScalarTemp(IDL_TYP_LONG64, value);
}

KHOST_EXPORT IDL_VPTR IDL_StrToSTRING(const char *s) {
  IDL_VPTR v = NewTemp();
  v->type = IDL_TYP_STRING;
  // A null pointer gives an empty string.
  StoreText(&v->value.str, s ? s : "", s ? strlen(s) : 0);
  return v;
}

KHOST_EXPORT char *IDL_MakeTempArray(int type, int n_dim, IDL_MEMINT dim[], int init,
                                     IDL_VPTR *var) {
  // Structures are refused here, since an array of them needs a definition, which
  // IDL_MakeTempStruct takes.
  if (type <= IDL_TYP_UNDEF || type >= IDL_NUM_TYPES || type == IDL_TYP_STRUCT)
    AbortCall("Illegal variable type for array.");
  IDL_ARRAY *arr = NewArrayDesc(type, TypeSize(type), n_dim, dim, init);
  IDL_VPTR v = NewTemp();
  v->type = static_cast<UCHAR>(type);
  v->flags |= IDL_V_ARR | IDL_V_DYNAMIC;
  v->value.arr = arr;
  *var = v;
  return reinterpret_cast<char *>(arr->data);
}

KHOST_EXPORT char *IDL_MakeTempVector(int type, IDL_MEMINT dim, int init, IDL_VPTR *var) {
  return IDL_MakeTempArray(type, 1, &dim, init, var);
}

KHOST_EXPORT IDL_VPTR IDL_ImportArray(int n_dim, IDL_MEMINT dim[], int type, UCHAR *data,
                                      IDL_ARRAY_FREE_CB free_cb, IDL_StructDefPtr s) {
  // While failingImports is positive, each import aborts and counts it down. FailImports sets the
  // count.
  if (State().failingImports > 0) {
    --State().failingImports;
    AbortCall("Unable to allocate memory: to make array.");
  }
  IDL_MEMINT eltLen = ElementSize(type, s);
  IDL_MEMINT n = 1;
  if (n_dim < 1 || n_dim > IDL_MAX_ARRAY_DIM) AbortCall("Array dimensions must be from 1 to 8.");
  for (int i = 0; i < n_dim; ++i) {
    if (dim[i] < 1) AbortCall("Array dimensions must be greater than 0.");
    if (__builtin_mul_overflow(n, dim[i], &n)) AbortCall("Array has too many elements.");
  }
  auto *arr = new IDL_ARRAY{};
  arr->elt_len = eltLen;
  arr->n_elts = n;
  arr->arr_len = n * eltLen;
  // The data is not copied and stays the caller's. When the variable is freed, free_cb, if given,
  // receives the data pointer once.
  arr->data = data;
  arr->n_dim = static_cast<UCHAR>(n_dim);
  for (int i = 0; i < n_dim; ++i) arr->dim[i] = dim[i];
  arr->free_cb = free_cb;
  arr->flags = kDataImported;
  IDL_VPTR v = NewTemp();
  v->type = static_cast<UCHAR>(type);
  v->flags |= IDL_V_ARR;
  if (type == IDL_TYP_STRUCT) {
    v->flags |= IDL_V_STRUCT;
    v->value.s.arr = arr;
    v->value.s.sdef = s;
  } else {
    v->value.arr = arr;
  }
  return v;
}

KHOST_EXPORT char *IDL_GetScratch(IDL_VPTR *p, IDL_MEMINT n_elts, IDL_MEMINT elt_size) {
  IDL_MEMINT bytes;
  // Requests n_elts * elt_size bytes as an unset byte vector of at least one byte, e.g. 10
  // elements of 8 give 80 bytes.
  if (n_elts < 0 || elt_size < 0 || __builtin_mul_overflow(n_elts, elt_size, &bytes))
    AbortCall("Unable to allocate memory: to get scratch memory.");
  return IDL_MakeTempVector(IDL_TYP_BYTE, bytes < 1 ? 1 : bytes, IDL_ARR_INI_NOP, p);
}

KHOST_EXPORT void IDL_Deltmp(IDL_VPTR p) { DestroyTemp(p); }

KHOST_EXPORT void IDL_VarCopy(IDL_VPTR src, IDL_VPTR dst) {
  // Copying a variable onto itself does nothing. A constant destination aborts, and otherwise
  // dst's old value is freed before it receives the new one.
  if (src == dst) return;
  if (dst->flags & IDL_V_CONST) AbortCall("Attempt to store into an expression.");
  FreeValue(dst);
  if ((src->flags & IDL_V_TEMP) && State().temporaries.count(src)) {
    // A temporary gives its value away: no copy.
    dst->type = src->type;
    dst->flags = static_cast<UCHAR>((dst->flags & (IDL_V_TEMP | IDL_V_CONST)) |
                                    (src->flags & ~(IDL_V_TEMP | IDL_V_CONST)));
    dst->value = src->value;
    State().temporaries.erase(src);
    delete src;
    return;
  }
  CopyValueDeep(src, dst);
}

KHOST_EXPORT void IDL_StoreScalarZero(IDL_VPTR dest, int type) {
  if (type <= IDL_TYP_UNDEF || type >= IDL_NUM_TYPES || type == IDL_TYP_STRUCT)
    AbortCall("Illegal variable type.");
  // FreeValue zeroes the value, so only the type has to be set to get a zero of that type.
  FreeValue(dest);
  dest->type = static_cast<UCHAR>(type);
}

/* ---- API: strings ------------------------------------------------------------------------------
 */

KHOST_EXPORT void IDL_StrEnsureLength(IDL_STRING *s, int n) {
  if (n < 0) n = 0;
  // An owned buffer already at least n long is kept. Otherwise a zeroed buffer of n + 1 bytes gets
  // up to n old characters, e.g. "abc" with n = 5 becomes "abc" followed by two NULs, and slen
  // becomes n.
  if (s->s && s->stype == 0 && s->slen >= n) return;
  char *text = static_cast<char *>(calloc(static_cast<size_t>(n) + 1, 1));
  if (s->s) {
    memcpy(text, s->s, static_cast<size_t>(s->slen < n ? s->slen : n));
    if (s->stype == 0) free(s->s);
  }
  s->s = text;
  s->stype = 0;
  s->slen = n;
}

KHOST_EXPORT void IDL_StrStore(IDL_STRING *s, const char *fs) {
  // A null fs stores an empty string.
  const char *text = fs ? fs : "";
  // Copy first: fs may point into s itself.
  std::string copy(text);
  StoreText(s, copy.data(), copy.size());
}
