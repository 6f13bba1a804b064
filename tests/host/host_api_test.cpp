// The embedded host's API, exercised by routines that the test registers itself: keyword
// processing in both forms, conversions, variable copies, imported arrays, messages, aborts and
// the interrupt flag.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "kalders_host/host.h"

namespace {

// The single message of the test's block; MessageFn raises it by index 0. The %N in front becomes
// the routine's prefix, so MSG prints "% MSG: Value 7 of seven." and aborts with "MSG: Value 7 of
// seven.".
IDL_MSG_DEF gMessages[] = {{const_cast<char *>("M_ZERO"), const_cast<char *>("%NValue %d of %s.")}};
// Filled in again by Start each time the module loads, and read by MessageFn.
IDL_MSG_BLOCK gBlock;

// --- Module-wide keyword slots -----------------------------------------------------------------
IDL_LONG kwCount;
// Set to 1 when COUNT is given; the tests also read it back as 0 after a call without COUNT.
int kwCountThere;
double kwScale;
IDL_STRING kwTitle;
IDL_VPTR kwOut;
// Shared by FAST and SLOW. Each ORs its low bits (4 or 8) in when given a nonzero value. FAST also
// zeroes the slot first, so FAST=1 with SLOW=0 leaves 4, and a call with neither turns 99 back
// into 0.
int kwFlags;
// LIST writes its elements here, at most four of them.
IDL_LONG kwListData[4];
// LIST takes from 2 to 4 elements, and its element count lands in the last field: {4, 5, 6} leaves
// n at 3, while one element aborts.
IDL_KW_ARR_DESC kwList = {reinterpret_cast<char *>(kwListData), 2, 4, 0};
// LIST has no zero flag, so KeywordFn clears this itself before each call.
int kwListThere;

// The named entries are in alphabetical order, and abbreviations resolve against them: CO is
// COUNT, SC is SCALE, T is TITLE, but S is ambiguous between SCALE and SLOW. Every entry has mask
// 1, which matches the mask that the routines pass, and the entry with a null name ends the list.
IDL_KW_PAR kKeywords[] = {{const_cast<char *>(""), 0, 0, 0, nullptr, nullptr},
                          {const_cast<char *>("COUNT"), IDL_TYP_LONG, 1, IDL_KW_ZERO, &kwCountThere,
                           reinterpret_cast<char *>(&kwCount)},
                          {const_cast<char *>("FAST"), 0, 1, IDL_KW_VALUE | IDL_KW_ZERO | 4,
                           nullptr, reinterpret_cast<char *>(&kwFlags)},
                          {const_cast<char *>("LIST"), IDL_TYP_LONG, 1, IDL_KW_ARRAY, &kwListThere,
                           reinterpret_cast<char *>(&kwList)},
                          {const_cast<char *>("OUT"), 0, 1, IDL_KW_OUT | IDL_KW_ZERO, nullptr,
                           reinterpret_cast<char *>(&kwOut)},
                          {const_cast<char *>("SCALE"), IDL_TYP_DOUBLE, 1, IDL_KW_ZERO, nullptr,
                           reinterpret_cast<char *>(&kwScale)},
                          {const_cast<char *>("SLOW"), 0, 1, IDL_KW_VALUE | 8, nullptr,
                           reinterpret_cast<char *>(&kwFlags)},
                          {const_cast<char *>("TITLE"), IDL_TYP_STRING, 1, IDL_KW_ZERO, nullptr,
                           reinterpret_cast<char *>(&kwTitle)},
                          {nullptr, 0, 0, 0, nullptr, nullptr}};

// The plain-argument count from the last KW call, which KW also returns: 1 with one positional
// argument, 0 with none.
int gPlain;

// Opens keyword processing with a mark, fills the module-wide slots, and closes it with a clean.
// The clean releases whatever the host converted, such as the string "2.5" turned into a double.
// The abort tests treat a mark without a later clean as processing left open.
IDL_VPTR KeywordFn(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR plain[2];
  // The presence flag would otherwise keep its value from the call before.
  kwListThere = 0;
  IDL_KWCleanup(IDL_KW_MARK);
  // The plain array holds two, which matches KW's registered maximum of two positional arguments.
  gPlain = IDL_KWGetParams(argc, argv, argk, kKeywords, plain, 1);
  // COUNT=21 gives 42, which goes into the caller's named variable given as OUT; the temporary
  // gives its value away to it.
  if (kwOut) IDL_VarCopy(IDL_GettmpLong(kwCount * 2), kwOut);
  IDL_KWCleanup(IDL_KW_CLEAN);
  return IDL_GettmpLong(gPlain);
}

// --- By offset ---------------------------------------------------------------------------------
struct Record {
  // No keyword entry names this field, yet the host sets it: 1 after a conversion that needs
  // IDL_KWFree, 0 otherwise.
  int release;
  IDL_LONG count;
  int countThere;
  // kOffsetList names this field's offset, so the host stores LIST's element count here: 2 for {7,
  // 8}, and 0 when LIST is absent, through its zero flag.
  IDL_MEMINT listCount;
  // Room for LIST's maximum of three elements.
  IDL_LONG list[3];
};
// LIST takes from 1 to 3 elements. The data pointer starts null and is set on every call; the
// count field holds an offset into Record rather than an address.
IDL_KW_ARR_DESC kOffsetList = {nullptr, 1, 3, static_cast<IDL_MEMINT>(offsetof(Record, listCount))};
// The flag and value fields carry offsets cast to pointers, not addresses, which is what the
// by-offset call expects.
IDL_KW_PAR kOffsetKeywords[] = {
    {const_cast<char *>("COUNT"), IDL_TYP_LONG, 1, IDL_KW_ZERO,
     reinterpret_cast<int *>(offsetof(Record, countThere)),
     reinterpret_cast<char *>(offsetof(Record, count))},
    {const_cast<char *>("LIST"), IDL_TYP_LONG, 1, IDL_KW_ARRAY | IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&kOffsetList)},
    {nullptr, 0, 0, 0, nullptr, nullptr}};
// The last KW_OFFSET call's results, kept for the tests to read.
Record gRecord;
int gReleaseSeen;

// Filling r with 0x55 makes every unwritten field nonzero. The first test's release of 0 therefore
// shows that the host cleared the field, rather than that it was never touched.
IDL_VPTR OffsetFn(int argc, IDL_VPTR *argv, char *argk) {
  Record r;
  memset(&r, 0x55, sizeof r);
  // Points LIST's elements straight at the global record, so the host writes them there.
  kOffsetList.data = reinterpret_cast<char *>(gRecord.list);
  IDL_KWProcessByOffset(argc, argv, argk, kOffsetKeywords, nullptr, 1, &r);
  gReleaseSeen = r.release;
  // Only a call that converted something, such as COUNT given as the string "12", needs
  // IDL_KWFree.
  if (r.release) IDL_KWFree();
  r.release = 0;
  memcpy(gRecord.list, kOffsetList.data, sizeof gRecord.list);
  // Rebuilds the global from the values processed into r, keeping the list elements that the host
  // already wrote into it.
  gRecord = Record{r.release,
                   r.count,
                   r.countThere,
                   r.listCount,
                   {gRecord.list[0], gRecord.list[1], gRecord.list[2]}};
  return IDL_GettmpLong(0);
}

// --- Messages, aborts, conversions -------------------------------------------------------------
IDL_VPTR MessageFn(int, IDL_VPTR *argv, char *) {
  // Zero makes the message print and return; any other value makes it abort.
  IDL_LONG code = IDL_LongScalar(argv[0]);
  // With IDL_MSG_RET the host prints the message and MSG returns 1. With IDL_MSG_LONGJMP the call
  // fails with the message as its error text, and the return below is never reached.
  IDL_MessageFromBlock(gBlock, 0, code ? IDL_MSG_LONGJMP : IDL_MSG_RET, 7, "seven");
  return IDL_GettmpLong(1);
}

// Leaves several things behind at an abort: an open keyword mark (with SCALE="3" converted to a
// double), a 100-element float temporary, and the long converted from its string argument. The
// abort test checks that the host frees all of them and that the temporary count at TearDown
// matches the start.
IDL_VPTR AbortAfterTempsFn(int, IDL_VPTR *argv, char *argk) {
  IDL_KWCleanup(IDL_KW_MARK);
  // Called with one argument and no plain array, whatever the caller passed.
  IDL_KWGetParams(1, argv, argk, kKeywords, nullptr, 1);
  IDL_VPTR t;
  IDL_MakeTempVector(IDL_TYP_FLOAT, 100, IDL_ARR_INI_ZERO, &t);  // left for the host to free
  (void)t;
  // Converting the string "17" makes yet another temporary before the abort.
  IDL_VPTR s = IDL_CvtLng(1, argv);
  IDL_MessageVE_NOTARRAY(s, IDL_MSG_LONGJMP);
  return nullptr;
}

// Releases its keyword processing before it aborts, as module routines do.
IDL_VPTR ReleaseThenAbortFn(int argc, IDL_VPTR *argv, char *argk) {
  // Closes its keyword processing before the abort, so strict mode reports nothing for this
  // routine.
  IDL_VPTR plain[2];
  IDL_KWCleanup(IDL_KW_MARK);
  IDL_KWGetParams(argc, argv, argk, kKeywords, plain, 1);
  IDL_KWCleanup(IDL_KW_CLEAN);
  IDL_MessageVE_NOTARRAY(argv[0], IDL_MSG_LONGJMP);
  return nullptr;
}

// Processes its keywords by offset with a conversion (so they need freeing) and aborts without.
IDL_VPTR OffsetAbortFn(int argc, IDL_VPTR *argv, char *argk) {
  // Never calls IDL_KWFree before aborting. Strict mode reports this only when COUNT arrives as a
  // string and so needed a conversion; with a long COUNT there is nothing to free and nothing
  // open.
  Record r;
  kOffsetList.data = reinterpret_cast<char *>(gRecord.list);
  IDL_KWProcessByOffset(argc, argv, argk, kOffsetKeywords, nullptr, 1, &r);
  IDL_MessageVE_NOTARRAY(argv[0], IDL_MSG_LONGJMP);
  return nullptr;
}

// When the argument is already a float, the conversion hands back the argument itself, and that is
// what the routine returns. For a named variable the test shows that the caller receives a copy,
// not the variable.
IDL_VPTR ConvertFn(int, IDL_VPTR *argv, char *) {
  IDL_VPTR converted = IDL_CvtFlt(1, argv);
  if (converted == argv[0]) return argv[0];
  return converted;
}

// Strings turn into their character codes: "AZ" gives 65 and 90. The array {"abc", "d"} gives 3 by
// 2 bytes, with the short string padded by zeros, and the empty string gives a byte scalar.
IDL_VPTR ToBytesFn(int, IDL_VPTR *argv, char *) {
  IDL_VPTR converted = IDL_CvtByte(1, argv);
  return converted == argv[0] ? argv[0] : converted;
}

// Reports the host's interrupt flag during the call. The flag set before the first call reads 1
// there and 0 in the next call, because the host clears it once the call ends.
IDL_VPTR InterruptFn(int, IDL_VPTR *, char *) { return IDL_GettmpLong(IDL_BailOut(0)); }

// Counts the runs of FreeImported; the tests reset it themselves, because it outlives each test.
int gFreed;
// Twelve bytes hold the three LONG elements that the imported arrays describe.
unsigned char gImported[12];
// Checks that the host hands back the very buffer it was given.
void FreeImported(UCHAR *data) {
  EXPECT_EQ(data, gImported);
  ++gFreed;
}
// Wraps gImported as a three-element LONG vector without copying, with FreeImported as the
// callback for when the array is destroyed.
IDL_VPTR ImportFn(int, IDL_VPTR *, char *) {
  IDL_MEMINT dims[] = {3};
  return IDL_ImportArray(1, dims, IDL_TYP_LONG, gImported, FreeImported, nullptr);
}

// With no callback the buffer stays the importer's, and destroying the array leaves its bytes
// alone.
IDL_VPTR ImportKeptFn(int, IDL_VPTR *, char *) {
  IDL_MEMINT dims[] = {3};
  return IDL_ImportArray(1, dims, IDL_TYP_LONG, gImported, nullptr, nullptr);
}

// Returns 1 when the named library loads with RTLD_NOW; the handle is closed right away. With libz
// hidden through Faults, the test expects 0 both by file name and by full path.
IDL_VPTR OpenLibFn(int, IDL_VPTR *argv, char *) {
  void *h = dlopen(argv[0]->value.str.s, RTLD_NOW);
  if (h) dlclose(h);
  return IDL_GettmpLong(h ? 1 : 0);
}

// Each test gets a freshly loaded module with the test's own routines added, and must leave no
// more live temporaries than it found.
class HostApi : public ::testing::Test {
 protected:
  // HiddenLibraryFailsToLoad calls Start a second time, with faults, before TearDown.
  void SetUp() override { Start({}); }
  void Start(const khost::Faults &faults) {
    khost::SetEcho(false);
    // Loading must report 1; with the echo off, messages are collected instead of shown, and
    // TakeOutput reads them.
    ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath(), faults), 1);
    gBlock = IDL_MessageDefineBlock(const_cast<char *>("TEST"), 1, gMessages);
    // Each entry gives the routine, its name, its minimum and maximum positional counts, and
    // whether it takes keywords. MSG takes exactly one argument and no keywords, so a keyword or
    // zero arguments is refused before MessageFn runs.
    static IDL_SYSFUN_DEF2 functions[] = {
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(KeywordFn), const_cast<char *>("KW"), 0, 2,
         IDL_SYSFUN_DEF_F_KEYWORDS, nullptr},
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(OffsetFn), const_cast<char *>("KW_OFFSET"), 0, 0,
         IDL_SYSFUN_DEF_F_KEYWORDS, nullptr},
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(MessageFn), const_cast<char *>("MSG"), 1, 1, 0,
         nullptr},
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(AbortAfterTempsFn), const_cast<char *>("ABORTS"), 1,
         1, IDL_SYSFUN_DEF_F_KEYWORDS, nullptr},
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(ReleaseThenAbortFn),
         const_cast<char *>("RELEASES_THEN_ABORTS"), 1, 1, IDL_SYSFUN_DEF_F_KEYWORDS, nullptr},
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(OffsetAbortFn), const_cast<char *>("OFFSET_ABORTS"),
         1, 1, IDL_SYSFUN_DEF_F_KEYWORDS, nullptr},
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(ConvertFn), const_cast<char *>("TO_FLOAT"), 1, 1, 0,
         nullptr},
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(ToBytesFn), const_cast<char *>("TO_BYTES"), 1, 1, 0,
         nullptr},
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(InterruptFn), const_cast<char *>("STOP_ASKED"), 0, 0,
         0, nullptr},
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(ImportFn), const_cast<char *>("IMPORTED"), 0, 0, 0,
         nullptr},
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(ImportKeptFn), const_cast<char *>("IMPORTED_KEPT"), 0,
         0, 0, nullptr},
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(OpenLibFn), const_cast<char *>("OPEN_LIB"), 1, 1, 0,
         nullptr},
    };
    // The middle argument registers the whole table as functions.
    ASSERT_TRUE(IDL_SysRtnAdd(functions, 1, sizeof functions / sizeof functions[0]));
    // Drops what loading printed, so each test reads only its own output.
    khost::TakeOutput();
    temps_ = khost::LiveTemporaries();
  }
  // A leak from any call shows up here as a count above the baseline taken in Start.
  void TearDown() override {
    EXPECT_EQ(khost::LiveTemporaries(), temps_);
    khost::Shutdown();
  }
  // Expects success and returns the LONG result; -999 marks a call that returned no value.
  // Releasing the result keeps it out of the temporary count that TearDown checks.
  IDL_LONG CallLong(const std::string &name, const std::vector<IDL_VPTR> &args,
                    const std::vector<khost::Keyword> &kws = {}) {
    khost::CallResult r = khost::CallFunction(name, args, kws);
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.value) return -999;
    IDL_LONG v = r.value->value.l;
    khost::Release(r.value);
    return v;
  }
  IDL_VPTR Long(IDL_LONG v) { return khost::Scalar<IDL_LONG>(IDL_TYP_LONG, v); }
  int64_t temps_ = 0;
};

// KW was added after LoadModule returned, while ARRAY_ANY_MATCH is one of the module's own
// routines.
TEST_F(HostApi, RoutinesAddedWhileRunningAreCallableButNotPartOfTheLoad) {
  const khost::RoutineInfo *kw = khost::FindRoutine("KW", true);
  ASSERT_NE(kw, nullptr);
  EXPECT_FALSE(kw->addedAtLoad);
  EXPECT_TRUE(khost::FindRoutine("ARRAY_ANY_MATCH", true)->addedAtLoad);
}

TEST_F(HostApi, KeywordsIntoModuleWideSlots) {
  IDL_VPTR out = khost::NewNamed("OUT");
  EXPECT_EQ(CallLong("KW", {Long(1)},
                     {{"CO", Long(21)},
                      {"SC", khost::StringOf("2.5")},
                      {"T", khost::StringOf("hi")},
                      {"OUT", out},
                      {"FAST", Long(1)},
                      {"SLOW", Long(0)},
                      {"LIST", khost::Vector<IDL_LONG>(IDL_TYP_LONG, {4, 5, 6})}}),
            1);
  EXPECT_EQ(kwCount, 21);
  EXPECT_EQ(kwCountThere, 1);
  EXPECT_DOUBLE_EQ(kwScale, 2.5);
  EXPECT_EQ(kwFlags, 4);
  EXPECT_EQ(kwList.n, 3);
  EXPECT_EQ(kwListData[2], 6);
  EXPECT_EQ(kwListThere, 1);
  EXPECT_EQ(khost::ValuesAsDouble(out), std::vector<double>{42});

  // Absent keywords with the zero flag read as zero again.
  kwFlags = 99;
  // No positional arguments, so the plain count and the return value are 0.
  EXPECT_EQ(CallLong("KW", {}), 0);
  EXPECT_EQ(kwCount, 0);
  EXPECT_EQ(kwCountThere, 0);
  EXPECT_EQ(kwFlags, 0);
  EXPECT_EQ(kwTitle.slen, 0);
  EXPECT_EQ(kwOut, nullptr);
}

TEST_F(HostApi, KeywordErrorsAbort) {
  struct Case {
    std::vector<khost::Keyword> kws;
    const char *error;
  };
  // The four-element limit of LIST is not checked here: the single element falls below its minimum
  // of two.
  const Case cases[] = {
      {{{"NOPE", Long(1)}}, "Keyword NOPE not allowed in call to: KW"},
      {{{"S", Long(1)}}, "Ambiguous keyword abbreviation: S."},
      {{{"OUT", Long(1)}},
       "KW: Expression must be named variable in this context: <LONG     (           1)>."},
      {{{"LIST", Long(1)}}, "Keyword array parameter LIST must have from 2 to 4 elements."},
      {{{"COUNT", khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2})}},
       "KW: Expression must be a scalar in this context: <LONG     Array[2]>."},
  };
  for (const Case &c : cases) {
    khost::CallResult r = khost::CallFunction("KW", {}, c.kws);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // MSG was registered without the keywords flag.
  khost::CallResult r = khost::CallFunction("MSG", {Long(0)}, {{"X", Long(1)}});
  EXPECT_EQ(r.error, "Keyword parameters not allowed in call to: MSG");
  r = khost::CallFunction("MSG", {});
  EXPECT_EQ(r.error, "MSG: Incorrect number of arguments.");
}

TEST_F(HostApi, KeywordsByOffsetSetTheReleaseFlagForConversions) {
  // A LONG COUNT needs no conversion, so the release flag comes back 0; the string "12" later
  // needs one and sets it.
  EXPECT_EQ(CallLong("KW_OFFSET", {},
                     {{"COUNT", Long(3)}, {"LIST", khost::Vector<IDL_LONG>(IDL_TYP_LONG, {7, 8})}}),
            0);
  EXPECT_EQ(gRecord.count, 3);
  EXPECT_EQ(gRecord.countThere, 1);
  EXPECT_EQ(gRecord.listCount, 2);
  EXPECT_EQ(gRecord.list[1], 8);
  EXPECT_EQ(gReleaseSeen, 0);
  EXPECT_EQ(CallLong("KW_OFFSET", {}, {{"COUNT", khost::StringOf("12")}}), 0);
  EXPECT_EQ(gRecord.count, 12);
  EXPECT_EQ(gRecord.listCount, 0);
  EXPECT_EQ(gReleaseSeen, 1);
}

TEST_F(HostApi, MessagesApplyTheRoutinePrefixAndFormat) {
  EXPECT_EQ(CallLong("MSG", {Long(0)}), 1);
  EXPECT_EQ(khost::TakeOutput(), "% MSG: Value 7 of seven.\n");
  khost::CallResult r = khost::CallFunction("MSG", {Long(1)});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "MSG: Value 7 of seven.");
}

TEST_F(HostApi, AbortReleasesTheCallsTemporariesAndKeywordState) {
  IDL_VPTR keep = khost::NewNamed("KEEP");
  IDL_VarCopy(Long(5), keep);
  // Three rounds show that repeated aborts neither leak temporaries nor touch the caller's own
  // variable.
  for (int i = 0; i < 3; ++i) {
    khost::CallResult r =
        khost::CallFunction("ABORTS", {khost::StringOf("17")}, {{"SCALE", khost::StringOf("3")}});
    EXPECT_FALSE(r.ok);
  }
  EXPECT_EQ(khost::ValuesAsDouble(keep), std::vector<double>{5});
  // A string COUNT needs a fresh mark and conversion, so this call succeeding shows that the
  // aborts left no keyword state behind.
  EXPECT_EQ(CallLong("KW", {}, {{"COUNT", khost::StringOf("4")}}), 0);
  EXPECT_EQ(kwCount, 4);
}

// The strict keyword mode names every call that aborted with its keyword processing open; aborts
// after a release, and aborts the keyword processing raises itself, are not the routine's doing.
TEST_F(HostApi, StrictKeywordModeReportsProcessingLeftOpenAtAnAbort) {
  struct Case {
    const char *routine;
    std::vector<khost::Keyword> kws;
    bool leftOpen;
  };
  const Case cases[] = {
      {"ABORTS", {{"SCALE", khost::StringOf("3")}}, true},
      {"ABORTS", {}, true},  // a mark with nothing converted is open all the same
      {"OFFSET_ABORTS", {{"COUNT", khost::StringOf("3")}}, true},
      {"OFFSET_ABORTS", {{"COUNT", Long(3)}}, false},  // nothing to free: nothing open
      {"RELEASES_THEN_ABORTS", {{"SCALE", khost::StringOf("3")}}, false},
      {"KW", {{"NOPE", Long(1)}}, false},  // refused by the keyword processing itself
  };
  // With strict mode on, each abort that leaves processing open adds the routine's name to a list
  // and prints a line naming it.
  khost::SetStrictKeywords(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.routine);
    // Clears earlier output, so the find below sees only this call's message.
    khost::TakeOutput();
    // Each routine gets the string "17" as its only argument, which is within every routine's
    // registered count.
    khost::CallResult r = khost::CallFunction(c.routine, {khost::StringOf("17")}, c.kws);
    EXPECT_FALSE(r.ok);
    const std::vector<std::string> open = khost::TakeOpenKeywordAborts();
    if (c.leftOpen) {
      EXPECT_EQ(open, std::vector<std::string>{c.routine});
      EXPECT_NE(
          khost::TakeOutput().find(std::string("% Keyword processing left open at an abort in ") +
                                   c.routine + "."),
          std::string::npos);
    } else {
      EXPECT_TRUE(open.empty());
    }
  }
  // Off, the host cleans up silently, as it always did.
  khost::SetStrictKeywords(false);
  EXPECT_FALSE(khost::CallFunction("ABORTS", {khost::StringOf("17")}).ok);
  EXPECT_TRUE(khost::TakeOpenKeywordAborts().empty());
  EXPECT_EQ(CallLong("KW", {}, {{"COUNT", khost::StringOf("4")}}), 0);  // the state is clean again
}

// FailImports(1) makes only the next import fail; the second call succeeds.
TEST_F(HostApi, InjectedImportFailuresAbortAsOutOfMemory) {
  khost::FailImports(1);
  khost::CallResult r = khost::CallFunction("IMPORTED", {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Unable to allocate memory: to make array.");
  EXPECT_EQ(gFreed, 0);                     // no array was made, so nothing calls back
  r = khost::CallFunction("IMPORTED", {});  // only the next import fails
  ASSERT_TRUE(r.ok) << r.error;
  khost::Release(r.value);
  // Releasing the returned array runs the callback once.
  EXPECT_EQ(gFreed, 1);
  gFreed = 0;
}

TEST_F(HostApi, ConversionsReturnTheVariableItselfWhenAlreadyOfTheType) {
  khost::CallResult r =
      khost::CallFunction("TO_FLOAT", {khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, -2})});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value->type, IDL_TYP_FLOAT);
  EXPECT_EQ(khost::ValuesAsDouble(r.value), (std::vector<double>{1, -2}));
  khost::Release(r.value);
  IDL_VPTR named = khost::NewNamed("F");
  IDL_VarCopy(khost::Scalar<float>(IDL_TYP_FLOAT, 1.5f), named);
  r = khost::CallFunction("TO_FLOAT", {named});
  ASSERT_TRUE(r.ok);
  // TO_FLOAT returned its named argument itself, and the host hands the caller a copy of it
  // instead.
  EXPECT_NE(r.value, named);  // a named result reaches the caller as a copy
  khost::Release(r.value);
}

TEST_F(HostApi, BytesOfStringsAreTheirCharacters) {
  khost::CallResult r = khost::CallFunction("TO_BYTES", {khost::StringOf("AZ")});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(khost::ValuesAsDouble(r.value), (std::vector<double>{65, 90}));
  khost::Release(r.value);
  r = khost::CallFunction("TO_BYTES", {khost::StringArrayOf({2}, {"abc", "d"})});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(khost::DimsOf(r.value), (std::vector<IDL_MEMINT>{3, 2}));
  EXPECT_EQ(khost::ValuesAsDouble(r.value), (std::vector<double>{97, 98, 99, 100, 0, 0}));
  khost::Release(r.value);
  r = khost::CallFunction("TO_BYTES", {khost::StringOf("")});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value->type, IDL_TYP_BYTE);
  EXPECT_TRUE(khost::DimsOf(r.value).empty());
  khost::Release(r.value);
}

TEST_F(HostApi, ImportedArrayIsFreedExactlyOnce) {
  gFreed = 0;
  khost::CallResult r = khost::CallFunction("IMPORTED", {});
  ASSERT_TRUE(r.ok);
  IDL_VPTR named = khost::NewNamed("M");
  // Moving the value into M destroys nothing, so the callback has not run yet.
  IDL_VarCopy(r.value, named);  // the temporary gives its value away
  EXPECT_EQ(gFreed, 0);
  // Replacing M's value destroys the imported array, which runs the callback once; deleting M
  // afterwards runs it no more.
  IDL_VarCopy(Long(0), named);  // replacing the value destroys the array
  EXPECT_EQ(gFreed, 1);
  khost::DeleteNamed(named);
  EXPECT_EQ(gFreed, 1);

  // Without a callback the memory stays the importer's: destroying the array leaves it alone.
  r = khost::CallFunction("IMPORTED_KEPT", {});
  ASSERT_TRUE(r.ok);
  // Writing into the buffer after the import and before the release; the byte keeps its value
  // after the release.
  gImported[0] = 42;
  khost::Release(r.value);
  EXPECT_EQ(gImported[0], 42);
}

TEST_F(HostApi, InterruptFlagIsSeenDuringTheCallAndClearedAfter) {
  // Set before the call, so the routine sees it during the call.
  khost::SetInterrupt(true);
  EXPECT_EQ(CallLong("STOP_ASKED", {}), 1);
  EXPECT_EQ(CallLong("STOP_ASKED", {}), 0);
}

TEST_F(HostApi, HiddenLibraryFailsToLoad) {
  EXPECT_EQ(CallLong("OPEN_LIB", {khost::StringOf("libz.so.1")}), 1);
  khost::Faults faults;
  faults.hiddenLibraries = {"libz.so.1"};
  // Loads the module again with libz hidden; the later checks need this to fail even when the full
  // path is given.
  Start(faults);
  EXPECT_EQ(CallLong("OPEN_LIB", {khost::StringOf("libz.so.1")}), 0);
  EXPECT_EQ(CallLong("OPEN_LIB", {khost::StringOf("/usr/lib/x86_64-linux-gnu/libz.so.1")}), 0);
}

}  // namespace
