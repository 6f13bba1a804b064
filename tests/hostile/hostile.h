// Hostile arguments: per routine, a table of calls with arguments the routine cannot use. Each call
// must end in a clear message (the host's or the module's) or a failure result, must leave no
// temporary, host memory or descriptor behind, and must leave the routine usable: a known-good
// call of the same routine runs after each case.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/module_test.h"

namespace hostile {

struct CallArgs {
  CallArgs(std::vector<IDL_VPTR> a = {}, std::vector<khost::Keyword> k = {})
      : args(std::move(a)), keywords(std::move(k)) {}
  std::vector<IDL_VPTR> args;
  std::vector<khost::Keyword> keywords;
};

// What a case must end in.
struct Expect {
  enum Kind { kAbortExact, kAbortStart, kResult, kAnyResult };
  Kind kind;
  std::string text;     // the abort's message (without "% "), whole or its start
  int value = 0;        // kResult: the 32-bit result
  std::string printed;  // kResult, kAnyResult: text the call must print (empty: not checked)
};
inline Expect Aborts(const std::string &message) { return {Expect::kAbortExact, message, 0, ""}; }
inline Expect AbortsWith(const std::string &start) { return {Expect::kAbortStart, start, 0, ""}; }
inline Expect Returns(int value) { return {Expect::kResult, "", value, ""}; }
inline Expect ReturnsSomething() { return {Expect::kAnyResult, "", 0, ""}; }
inline Expect ReturnsPrinting(int value, const std::string &printed) {
  return {Expect::kResult, "", value, printed};
}

struct Case {
  const char *what;
  std::function<CallArgs()> make;  // builds the arguments afresh (a call consumes its temporaries)
  Expect expect;
};

class HostileTest : public ktest::ModuleTest {
 protected:
  void TearDown() override;

  // Runs good() once (the family's lazy set-up happens there), then each case followed by good().
  // Around each case the live temporaries, host memory and open descriptors must not change.
  void RunTable(const std::string &routine, const std::vector<Case> &cases,
                const std::function<void()> &good);

  // Values. Temporaries are consumed by the call they are given to.
  IDL_VPTR Undefined() { return Named("UNDEFINED_" + std::to_string(++serial_)); }
  IDL_VPTR Out() { return Named("OUT_" + std::to_string(++serial_)); }
  IDL_VPTR NamedOf(IDL_VPTR temp);  // a named variable holding the value
  static IDL_VPTR L(IDL_LONG v) { return khost::Scalar<IDL_LONG>(IDL_TYP_LONG, v); }
  static IDL_VPTR D(double v) { return khost::Scalar<double>(IDL_TYP_DOUBLE, v); }
  static IDL_VPTR S(const std::string &text) { return khost::StringOf(text); }
  static IDL_VPTR Longs(const std::vector<IDL_LONG> &v) {
    return khost::Vector<IDL_LONG>(IDL_TYP_LONG, v);
  }
  static IDL_VPTR Bytes(const std::vector<UCHAR> &v) {
    return khost::Vector<UCHAR>(IDL_TYP_BYTE, v);
  }
  static IDL_VPTR Strings(const std::vector<std::string> &texts) {
    return khost::StringArrayOf({static_cast<IDL_MEMINT>(texts.size())}, texts);
  }
  static IDL_VPTR Record();   // a one-element structure {A: LONG}
  static IDL_VPTR Pointer();  // a pointer scalar (heap id 1)
  static IDL_VPTR Object();   // an object reference scalar (heap id 1)
  // The value as a constant of the program (neither named nor temporary); freed at the case's end.
  IDL_VPTR Constant(IDL_VPTR temp);

  static int OpenDescriptors();

 private:
  void ReleaseConstants();
  int serial_ = 0;
  std::vector<IDL_VPTR> constants_;
};

}  // namespace hostile
