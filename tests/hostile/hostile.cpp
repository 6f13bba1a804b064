/*
 * Implements the runner behind the hostile tables. RunTable calls the routine once with good
 * arguments. Then, for each case, it builds fresh arguments, calls the routine as a function or a
 * procedure, and checks the outcome against the case's Expect. It also compares live temporaries,
 * host memory and open descriptors with their counts from before the case. Constant turns a
 * temporary into a program constant and records it, so ReleaseConstants can free it after each
 * call and again at TearDown.
 */
#include "hostile.h"

#include <dirent.h>

namespace hostile {

void HostileTest::TearDown() {
  // Constants left over from a case that stopped early are freed before the base teardown runs.
  ReleaseConstants();
  ModuleTest::TearDown();
}

IDL_VPTR HostileTest::NamedOf(IDL_VPTR temp) {
  IDL_VPTR v = Out();
  IDL_VarCopy(temp, v);
  return v;
}

IDL_VPTR HostileTest::Record() {
  // A static tag table closed by an all-null entry; the field's type code travels in the pointer
  // slot, and the null dims make A a scalar LONG.
  static IDL_STRUCT_TAG_DEF tags[] = {
      {const_cast<char *>("A"), nullptr, reinterpret_cast<void *>(IDL_TYP_LONG), 0},
      {nullptr, nullptr, nullptr, 0}};
  IDL_MEMINT one = 1;
  IDL_VPTR v = nullptr;
  // One element, with the final 1 asking for zeroed data.
  IDL_MakeTempStruct(IDL_MakeStruct(nullptr, tags), 1, &one, &v, 1);
  return v;
}

IDL_VPTR HostileTest::Pointer() { return khost::Scalar<IDL_HVID>(IDL_TYP_PTR, 1); }
IDL_VPTR HostileTest::Object() { return khost::Scalar<IDL_HVID>(IDL_TYP_OBJREF, 1); }

IDL_VPTR HostileTest::Constant(IDL_VPTR temp) {
  // Clearing IDL_V_TEMP and setting IDL_V_CONST makes the value neither temporary nor named, which
  // is what the output-argument checks must refuse.
  temp->flags = static_cast<UCHAR>((temp->flags & ~IDL_V_TEMP) | IDL_V_CONST);
  constants_.push_back(temp);
  return temp;
}

void HostileTest::ReleaseConstants() {
  for (IDL_VPTR v : constants_) {
    // The flags go back to temporary so that khost::Release frees the value.
    v->flags = static_cast<UCHAR>((v->flags & ~IDL_V_CONST) | IDL_V_TEMP);
    khost::Release(v);
  }
  constants_.clear();
}

int HostileTest::OpenDescriptors() {
  int count = 0;
  // The count includes "." and "..", and the descriptor opendir itself holds; these are the same
  // on every call, so only differences matter. Without /proc it returns 0 each time, and the
  // descriptor check then always passes.
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

void HostileTest::RunTable(const std::string &routine, const std::vector<Case> &cases,
                           const std::function<void()> &good) {
  // A routine registered as a function is called as one; otherwise it must exist as a procedure.
  const bool function = khost::FindRoutine(routine, true) != nullptr;
  ASSERT_TRUE(function || khost::FindRoutine(routine, false)) << routine << " is not registered";
  {
    SCOPED_TRACE(routine + ": the known-good call before the table");
    // Runs first so that allocations made by lazy set-up happen before the first snapshot and are
    // not charged to a case.
    good();
  }
  // Drains earlier output so that the text read after a case is that case's own.
  Output();
  for (const Case &c : cases) {
    SCOPED_TRACE(routine + ": " + c.what);
    // The snapshots come before make(), because the arguments it builds are consumed by the call
    // and must net to zero.
    const int64_t temps = khost::LiveTemporaries();
    const int64_t memory = khost::LiveMemAllocBytes();
    const int descriptors = OpenDescriptors();
    CallArgs call = c.make();
    khost::CallResult r = function ? khost::CallFunction(routine, call.args, call.keywords)
                                   : khost::CallProcedure(routine, call.args, call.keywords);
    IDL_LONG value = 0;
    bool isLong = false;
    if (r.value) {
      // Only a scalar LONG counts as a result for kResult; any returned value is released before
      // the leak checks.
      isLong = r.value->type == IDL_TYP_LONG && !(r.value->flags & IDL_V_ARR);
      if (isLong) value = r.value->value.l;
      khost::Release(r.value);
    }
    // Constants are not consumed by the call, so they are freed here, before the counts are
    // compared.
    ReleaseConstants();
    const std::string printed = Output();
    if (!c.expect.printed.empty()) {
      EXPECT_NE(printed.find(c.expect.printed), std::string::npos) << "printed: " << printed;
    }
    switch (c.expect.kind) {
      case Expect::kAbortExact:
        EXPECT_FALSE(r.ok) << "returned instead of stopping";
        EXPECT_EQ(r.error, c.expect.text);
        break;
      case Expect::kAbortStart:
        EXPECT_FALSE(r.ok) << "returned instead of stopping";
        EXPECT_EQ(r.error.substr(0, c.expect.text.size()), c.expect.text) << r.error;
        break;
      case Expect::kResult:
        EXPECT_TRUE(r.ok) << "stopped: " << r.error;
        EXPECT_TRUE(isLong) << "no 32-bit integer result";
        EXPECT_EQ(value, c.expect.value);
        break;
      case Expect::kAnyResult:
        EXPECT_TRUE(r.ok) << "stopped: " << r.error;
        break;
    }
    EXPECT_TRUE(khost::TakeOpenKeywordAborts().empty()) << "stopped with keywords still open";
    EXPECT_EQ(khost::LiveTemporaries(), temps) << "temporaries left behind";
    EXPECT_EQ(khost::LiveMemAllocBytes(), memory) << "host memory left behind";
    EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors left open";
    // The good call after each case shows the routine still works once the hostile call is over.
    good();
    Output();
  }
}

}  // namespace hostile
