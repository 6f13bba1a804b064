// Linux side of the external procedures: dlopen/dlsym/dlclose for libraries, libffi for the call
// in the platform's C convention, process_vm_readv on the own process for memory that may not be
// readable (a failed read reports an error instead of faulting).
#include "extproc/extproc_platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <ffi.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "extproc/extproc_core.h"
#include "frame/page_size.h"

namespace kalders::extproc::platform {

void *OpenLibrary(const char *file) {
  // The empty name is no file: dlopen would hand out the whole process (the host and everything
  // it loaded), which the library loader of a definition is not meant to reach.
  if (!file || !*file) return nullptr;
  return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

void *FindExport(void *library, const char *name) {
  if (!library || !name) return nullptr;
  if (void *address = dlsym(library, name)) return address;
  // Many libraries export the 8-bit-character variant of a function under the name with "A".
  std::string withA;
  try {
    withA = name;
    withA += 'A';
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return dlsym(library, withA.c_str());
}

void CloseLibrary(void *library) {
  if (library) dlclose(library);
}

// On x86-64 Linux a call whose arguments all travel in registers (at most six integers and
// addresses, at most eight floating-point values) is made directly: the arguments are widened to
// the registers' width as the C convention asks and the function is called through a pointer whose
// parameters fill every argument register. The function reads the registers it declares and
// ignores the rest; the variable part makes the call set the count of vector registers, which
// functions with variable arguments read. Any other call goes through libffi.
#if defined(__x86_64__) && defined(__linux__)
constexpr bool kDirectCalls = true;
#else
constexpr bool kDirectCalls = false;
#endif
constexpr int kIntRegisters = 6;
constexpr int kVectorRegisters = 8;

struct CallPlan {
  ffi_cif cif;
  ffi_type *args[kMaxSlots - 1];
  int types[kMaxSlots];  // the core's type codes: the result, then the arguments
  int slots;
  bool direct;  // every argument in a register: called without libffi
};

namespace {

ffi_type *FfiTypeOf(int code) {
  switch (code) {
    case kVoid:
      return &ffi_type_void;
    case kByte:
      return &ffi_type_uint8;
    case kInt:
      return &ffi_type_sint16;
    case kLong:
      return &ffi_type_sint32;
    case kFloat:
      return &ffi_type_float;
    case kDouble:
      return &ffi_type_double;
    case kAddress:
      return &ffi_type_pointer;
    case kUInt:
      return &ffi_type_uint16;
    case kULong:
      return &ffi_type_uint32;
    default:
      return nullptr;
  }
}

}  // namespace

CallPlan *PrepareCall(const int *types, int slots) {
  if (slots < 1 || slots > kMaxSlots) return nullptr;
  auto *plan = new (std::nothrow) CallPlan;
  if (!plan) return nullptr;
  ffi_type *result = FfiTypeOf(types[0]);
  bool known = result != nullptr;
  for (int k = 1; k < slots; ++k) {
    plan->args[k - 1] = FfiTypeOf(types[k]);
    // 'v' never stands in an argument slot; refuse it rather than pass a void argument.
    if (!plan->args[k - 1] || types[k] == kVoid) known = false;
  }
  if (!known || ffi_prep_cif(&plan->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(slots - 1), result,
                             plan->args) != FFI_OK) {
    delete plan;
    return nullptr;
  }
  int integers = 0, vectors = 0;
  for (int k = 0; k < slots; ++k) {
    plan->types[k] = types[k];
    if (k > 0) ++(types[k] == kFloat || types[k] == kDouble ? vectors : integers);
  }
  plan->slots = slots;
  plan->direct = kDirectCalls && integers <= kIntRegisters && vectors <= kVectorRegisters;
  return plan;
}

void ReleaseCall(CallPlan *plan) { delete plan; }

namespace {

// An integer of the given type at `value`, widened to a register as the C convention passes it.
uint64_t Widened(int type, const void *value) {
  switch (type) {
    case kByte:
      return *static_cast<const uint8_t *>(value);
    case kInt:
      return static_cast<uint64_t>(static_cast<int64_t>(*static_cast<const int16_t *>(value)));
    case kUInt:
      return *static_cast<const uint16_t *>(value);
    case kLong:
      return static_cast<uint64_t>(static_cast<int64_t>(*static_cast<const int32_t *>(value)));
    case kULong:
      return *static_cast<const uint32_t *>(value);
    default:  // an address
      return reinterpret_cast<uintptr_t>(*static_cast<void *const *>(value));
  }
}

using IntegerCall = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, ...);
using VectorCall = double (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, ...);

// The call through a pointer of another type is the point here: the sanitizer's check of the
// function's type is left out.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void CallDirect(const CallPlan *plan, void *entry, void **args, void *result) {
  uint64_t w[kIntRegisters] = {};
  double x[kVectorRegisters] = {};
  int integers = 0, vectors = 0;
  for (int k = 1; k < plan->slots; ++k) {
    const int type = plan->types[k];
    const void *value = args[k - 1];
    if (type == kDouble) {
      memcpy(&x[vectors++], value, sizeof(double));
    } else if (type == kFloat) {
      // A float travels in the low half of its register.
      uint64_t bits = 0;
      memcpy(&bits, value, sizeof(float));
      memcpy(&x[vectors++], &bits, sizeof bits);
    } else {
      w[integers++] = Widened(type, value);
    }
  }
  const int type = plan->types[0];
  if (type == kFloat || type == kDouble) {
    const double r = reinterpret_cast<VectorCall>(entry)(w[0], w[1], w[2], w[3], w[4], w[5], x[0],
                                                         x[1], x[2], x[3], x[4], x[5], x[6], x[7]);
    // A float result is the low half of its register.
    memcpy(result, &r, type == kFloat ? sizeof(float) : sizeof(double));
    return;
  }
  const uint64_t r = reinterpret_cast<IntegerCall>(entry)(w[0], w[1], w[2], w[3], w[4], w[5], x[0],
                                                          x[1], x[2], x[3], x[4], x[5], x[6], x[7]);
  // Only the result's own bits are defined: widened by its type, as for arguments.
  if (type != kVoid) {
    const uint64_t word = Widened(type, &r);
    memcpy(result, &word, sizeof word);
  }
}

}  // namespace

void CallForeign(const CallPlan *plan, void *entry, void **args, void *result) {
  if (plan->direct) {
    CallDirect(plan, entry, args, result);
    return;
  }
  ffi_call(const_cast<ffi_cif *>(&plan->cif), reinterpret_cast<void (*)(void)>(entry), result,
           args);
}

struct RoutineEntry {
  ffi_cif cif;
  ffi_type *args[3];
  ffi_closure *closure;
  EntryHandler handler;
  void *data;
  bool isFunction;
};

namespace {

// The host's routine call (int argc, pointer argv, pointer argk) arriving through the closure.
void RunEntry(ffi_cif *, void *result, void **args, void *user) {
  auto *entry = static_cast<RoutineEntry *>(user);
  void *value =
      entry->handler(entry->data, *static_cast<int *>(args[0]), *static_cast<void ***>(args[1]));
  if (entry->isFunction) *static_cast<void **>(result) = value;
}

}  // namespace

RoutineEntry *MakeRoutineEntry(bool isFunction, EntryHandler handler, void *data, void **address) {
  auto *entry = new (std::nothrow) RoutineEntry{};
  if (!entry) return nullptr;
  entry->args[0] = &ffi_type_sint;
  entry->args[1] = &ffi_type_pointer;
  entry->args[2] = &ffi_type_pointer;
  entry->handler = handler;
  entry->data = data;
  entry->isFunction = isFunction;
  void *code = nullptr;
  entry->closure = static_cast<ffi_closure *>(ffi_closure_alloc(sizeof(ffi_closure), &code));
  if (!entry->closure ||
      ffi_prep_cif(&entry->cif, FFI_DEFAULT_ABI, 3, isFunction ? &ffi_type_pointer : &ffi_type_void,
                   entry->args) != FFI_OK ||
      ffi_prep_closure_loc(entry->closure, &entry->cif, RunEntry, entry, code) != FFI_OK) {
    ReleaseRoutineEntry(entry);
    return nullptr;
  }
  *address = code;
  return entry;
}

void ReleaseRoutineEntry(RoutineEntry *entry) {
  if (!entry) return;
  if (entry->closure) ffi_closure_free(entry->closure);
  delete entry;
}

namespace {

// Reads through a pipe where process_vm_readv is not allowed: write() reports EFAULT for an
// unreadable source instead of faulting.
bool CopyThroughPipe(uintptr_t address, size_t size, void *out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  bool ok = true;
  auto *dst = static_cast<char *>(out);
  const size_t chunk = PageSize();
  for (size_t done = 0; ok && done < size;) {
    const size_t want = size - done < chunk ? size - done : chunk;
    ssize_t w = write(fds[1], reinterpret_cast<const void *>(address + done), want);
    if (w <= 0) {
      ok = false;
      break;
    }
    for (ssize_t got = 0; got < w;) {
      ssize_t r = read(fds[0], dst + done + got, static_cast<size_t>(w - got));
      if (r <= 0) {
        ok = false;
        break;
      }
      got += r;
    }
    done += static_cast<size_t>(w);
  }
  close(fds[0]);
  close(fds[1]);
  return ok;
}

}  // namespace

bool CopyReadable(uintptr_t address, size_t size, void *out) {
  if (size == 0) return true;
  if (address + size < address) return false;  // the range wraps around the address space
  auto *dst = static_cast<char *>(out);
  size_t done = 0;
  while (done < size) {
    iovec local{dst + done, size - done};
    iovec remote{reinterpret_cast<void *>(address + done), size - done};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n < 0) {
      if (errno == ENOSYS || errno == EPERM)
        return CopyThroughPipe(address + done, size - done, dst + done);
      return false;  // EFAULT: some byte of the range is not readable
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);  // a partial read stops at an unreadable page; the next fails
  }
  return true;
}

bool MeasureReadableText(uintptr_t address, size_t *length) {
  const size_t page = PageSize();
  char buffer[4096];
  size_t total = 0;
  for (;;) {
    // Up to the end of the current page (and of the buffer): the whole chunk is readable or not.
    uintptr_t at = address + total;
    if (at < address) return false;
    size_t chunk = page - (at % page);
    if (chunk > sizeof buffer) chunk = sizeof buffer;
    if (!CopyReadable(at, chunk, buffer)) return false;
    if (const void *nul = memchr(buffer, '\0', chunk)) {
      *length = total + static_cast<size_t>(static_cast<const char *>(nul) - buffer);
      return true;
    }
    total += chunk;
  }
}

namespace {
const PlatformOps kSystemPlatform = {
    OpenLibrary, FindExport,       CloseLibrary,        PrepareCall,  ReleaseCall,
    CallForeign, MakeRoutineEntry, ReleaseRoutineEntry, CopyReadable, MeasureReadableText,
};

}  // namespace

const PlatformOps &RealPlatform() { return kSystemPlatform; }
const PlatformOps *gPlatform = &kSystemPlatform;

}  // namespace kalders::extproc::platform
