// Shared helpers of the external-procedure tests: the test library's path, short value makers and
// a fixture that defines and queries routines.
#pragma once

#include <dlfcn.h>
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "support/module_test.h"

namespace extproc_test {

// Path of the library every definition binds to unless another is given, fixed at build time by a
// macro.
constexpr const char *kTestLib = KALDERS_EXTPROC_TESTLIB;

// Short makers of single-value arguments: a string, a 32-bit integer, a double, and a pointer's
// numeric value carried as a 64-bit integer scalar.
inline IDL_VPTR S(const std::string &text) { return khost::StringOf(text); }
inline IDL_VPTR L(IDL_LONG v) { return khost::Scalar<IDL_LONG>(IDL_TYP_LONG, v); }
inline IDL_VPTR D(double v) { return khost::Scalar<double>(IDL_TYP_DOUBLE, v); }
inline IDL_VPTR Address(const void *p) {
  return khost::Scalar<IDL_LONG64>(IDL_TYP_LONG64,
                                   static_cast<IDL_LONG64>(reinterpret_cast<uintptr_t>(p)));
}

// Whether the library is loaded in this process right now (without loading it).
inline bool Loaded(const char *path) {
  // RTLD_NOLOAD returns a handle only when the library is already mapped, and that handle adds a
  // reference, so it is closed at once to leave the count unchanged.
  void *handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

class ExtProcTest : public ktest::ModuleTest {
 protected:
  // DefineCall returns the whole call result, so a test can inspect the error of a refused
  // definition, while Define returns the routine's integer result; CDECL goes in as a flag keyword
  // only when asked.
  khost::CallResult DefineCall(const std::string &name, const std::string &entry,
                               const std::string &sig, bool cdecl = false,
                               const std::string &lib = kTestLib) {
    std::vector<khost::Keyword> kw;
    if (cdecl) kw.push_back(ktest::Flag("CDECL"));
    return Call("EXTPROC_DEFINE", {S(name), S(lib), S(entry), S(sig)}, kw);
  }
  int Define(const std::string &name, const std::string &entry, const std::string &sig,
             bool cdecl = false, const std::string &lib = kTestLib) {
    std::vector<khost::Keyword> kw;
    if (cdecl) kw.push_back(ktest::Flag("CDECL"));
    return CallLong("EXTPROC_DEFINE", {S(name), S(lib), S(entry), S(sig)}, kw);
  }
  // A failed query is recorded as a test failure, and any failure or non-string result gives "<no
  // string>", so a comparison against expected text then fails instead of dereferencing a missing
  // value.
  std::string Query(const std::string &name) {
    khost::CallResult r = Call("EXTPROC_QUERY", {S(name)});
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok || !r.value || r.value->type != IDL_TYP_STRING) return "<no string>";
    return khost::StringsOf(r.value).at(0);
  }
  // A function's scalar result: its type and value.
  struct Scalar {
    // Stays -1 when the call fails, with error holding its message and value left at 0.
    int type = -1;
    double value = 0;
    std::string error;
  };
  // Reduces a function's result to its type and first element as a double; an array result is
  // recorded as a failure, but its first element is still taken.
  Scalar Run(const std::string &name, const std::vector<IDL_VPTR> &args) {
    khost::CallResult r = Call(name, args);
    Scalar out;
    if (!r.ok) {
      out.error = r.error;
      return out;
    }
    out.type = r.value->type;
    EXPECT_FALSE(r.value->flags & IDL_V_ARR);
    out.value = khost::ValuesAsDouble(r.value).at(0);
    return out;
  }
};

}  // namespace extproc_test
