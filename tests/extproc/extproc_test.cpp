// EXTPROC_DEFINE, EXTPROC_QUERY and the defined routines through the real module: signatures and
// their read-back text, finding definitions, the soft failures and what they give back, argument
// and result conversions for every letter, addresses, and calls into the C and math libraries.
#include "extproc/extproc_test.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace {

using namespace extproc_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ExtProc : public ExtProcTest {};

TEST_F(ExtProc, SignaturesReadBackAsTheSameDefinition) {
  std::string nineteen = "l(";
  for (int k = 0; k < 19; ++k) nineteen += k ? ",l" : "l";
  nineteen += ")";
  struct Case {
    const char *sig;
    bool cdecl;
    std::string text;  // what EXTPROC_QUERY gives
    int args;
    bool function;
  } cases[] = {
      {"l(l,p)", false, "l(l,p)", 2, true},
      {"(d)", false, "v(d)", 1, false},
      {"v(d)", false, "v(d)", 1, false},
      {"lv(d)", false, "v(d)", 1, false},
      {"l()", false, "l(i)", 1, true},
      {"l(v)", false, "l(i)", 1, true},
      {"l)", false, "l)", 0, true},
      {"v)", false, "v)", 0, false},
      {"l)", true, "cdecl l)", 0, true},
      {"l ( l , d )", false, "l(l,d)", 2, true},
      {"l ( l , d )", true, "cdecl l(l,d)", 2, true},
      {"cdecl l(l,d)", false, "l(l,d)", 2, true},  // only the keyword sets the convention
      {"dl(f)", false, "l(f)", 1, true},           // the last result letter wins
      {"l(ld,)", false, "l(d,i)", 2, true},        // so does the last letter of a slot
      {"p(c,i,I,l,L,f,d,p)", false, "p(c,i,I,l,L,f,d,p)", 8, true},
      {"L(l) ignored(", false, "L(l)", 1, true},  // nothing after ')' is read
      {"c x(y I z)", false, "c(I)", 1, true},     // unknown characters are ignored
      {nineteen.c_str(), false, nineteen, 19, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sig);
    const std::string name = "sig" + std::to_string(n++);
    ASSERT_EQ(Define(name, "answer", c.sig, c.cdecl), 0);
    EXPECT_EQ(Query(name), c.text);
    const khost::RoutineInfo *info = khost::FindRoutine(name, c.function);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->minArgs, c.args);
    EXPECT_EQ(info->maxArgs, c.args);
    EXPECT_FALSE(info->keywords);
    EXPECT_FALSE(info->addedAtLoad);
    // The text read back as a signature (with the same keyword) gives the same definition.
    const std::string again = name + "_again";
    const bool cdecl = c.text.rfind("cdecl ", 0) == 0;
    ASSERT_EQ(Define(again, "answer", c.text, cdecl), 0);
    EXPECT_EQ(Query(again), c.text);
  }
}

TEST_F(ExtProc, InvalidSignaturesAbortAndLeaveNothingBehind) {
  std::string twenty = "l(";
  for (int k = 0; k < 20; ++k) twenty += k ? ",l" : "l";
  twenty += ")";
  for (const std::string &sig : {std::string("l(i"), std::string("l((i"), std::string("(i,(l"),
                                 std::string(""), std::string("l"), std::string("v(d,"), twenty}) {
    SCOPED_TRACE(sig);
    khost::CallResult r = DefineCall("bad", "answer", sig);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "EXTPROC_DEFINE: Invalid function signature.");
    EXPECT_FALSE(Loaded(kTestLib)) << "the library stays loaded after a refused signature";
    EXPECT_EQ(Query("bad"), "");
    EXPECT_EQ(khost::FindRoutine("bad", true), nullptr);
  }
  // A valid definition after them still works.
  EXPECT_EQ(Define("bad", "answer", "l)"), 0);
  EXPECT_EQ(Run("bad", {}).value, 42);
}

TEST_F(ExtProc, DefinitionsAreFoundWhateverTheCase) {
  ASSERT_EQ(Define("myfunc", "echo_l", "l(l)"), 0);
  EXPECT_EQ(Query("MyFunc"), "l(l)");
  EXPECT_EQ(Query("MYFUNC"), "l(l)");
  EXPECT_EQ(Query("myfun"), "");  // only whole names match
  EXPECT_EQ(Query("never_defined"), "");
  // A second definition of the name changes nothing and loads nothing, whatever it names: the
  // first one keeps its library, entry, signature, convention and kind.
  EXPECT_EQ(Define("MYFUNC", "echo_d", "d(d)"), 1);
  EXPECT_EQ(Define("MyFunc", "echo_d", "d(d)", true), 1);
  EXPECT_EQ(Define("MyFunc", "echo_d", "d(d)", false, "/nonexistent/libnothing.so"), 1);
  EXPECT_EQ(Define("myFUNC", "no_such_export", "l(("), 1);
  EXPECT_EQ(Define("myfunc", "set_counter", "v(l)"), 1);  // as a procedure
  EXPECT_EQ(Query("myfunc"), "l(l)");
  EXPECT_EQ(khost::FindRoutine("myfunc", false), nullptr);
  Scalar kept = Run("MYFUNC", {D(-7.9)});
  EXPECT_EQ(kept.type, IDL_TYP_LONG);
  EXPECT_EQ(kept.value, -7);
}

// Names that no IDL code can write are refused before anything is loaded, whatever else the call
// names; the empty name among them.
TEST_F(ExtProc, NamesThatAreNoIdentifiersAreRefused) {
  const std::string refused =
      "EXTPROC_DEFINE: Error: a routine name begins with a letter or _ and holds only letters, "
      "digits, _ and $.";
  for (const std::string &name :
       {std::string(""), std::string(" "), std::string(" f"), std::string("f "), std::string("1f"),
        std::string("$f"), std::string("a b"), std::string("a-b"), std::string("a.b"),
        std::string("f'"), std::string("f',1,2 & print"), std::string("f\n"),
        std::string("\xc3\xa9t\xc3\xa9"), std::string("f\tg"), std::string("!path")}) {
    SCOPED_TRACE("name '" + name + "'");
    khost::CallResult r = DefineCall(name, "answer", "l)");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, refused);
    EXPECT_FALSE(Loaded(kTestLib));
    EXPECT_EQ(khost::FindRoutine(name, true), nullptr);
    EXPECT_EQ(Query(name), "");
  }
  // What an identifier may hold.
  for (const char *name : {"f", "_f", "F_1$", "a$b_c9"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Define(name, "answer", "l)"), 0);
    EXPECT_EQ(Run(name, {}).value, 42);
  }
}

// The empty library name reaches nothing: the loader would otherwise hand out the whole process.
TEST_F(ExtProc, EmptyLibraryNameIsNotLoaded) {
  EXPECT_EQ(Define("from_nowhere", "strlen", "l(p)", false, ""), -1);
  EXPECT_EQ(Define("from_nowhere", "IDL_Load", "l)", false, ""), -1);
  EXPECT_EQ(Query("from_nowhere"), "");
  EXPECT_EQ(khost::FindRoutine("from_nowhere", true), nullptr);
}

// The host's lookup, as the module asks it: exact upper-case names, by kind, the host's own
// routines and registered ones alike; unknown names are NULL and print nothing.
TEST_F(ExtProc, HostLooksRoutinesUpByNameAndKind) {
  khost::DeclareHostRoutine("print", false);
  EXPECT_NE(IDL_SysRtnGetRealPtr(0, const_cast<char *>("PRINT")), nullptr);
  EXPECT_EQ(IDL_SysRtnGetRealPtr(1, const_cast<char *>("PRINT")), nullptr);
  EXPECT_NE(IDL_SysRtnGetRealPtr(1, const_cast<char *>("EXTPROC_DEFINE")), nullptr);
  EXPECT_NE(IDL_SysRtnGetRealPtr(0, const_cast<char *>("SLAB")), nullptr);
  EXPECT_EQ(IDL_SysRtnGetRealPtr(1, const_cast<char *>("extproc_define")), nullptr);
  EXPECT_EQ(IDL_SysRtnGetRealPtr(1, const_cast<char *>("NO_SUCH_ROUTINE")), nullptr);
  EXPECT_EQ(IDL_SysRtnGetRealPtr(1, nullptr), nullptr);
  ASSERT_EQ(Define("looked_up", "answer", "l)"), 0);
  EXPECT_NE(IDL_SysRtnGetRealPtr(1, const_cast<char *>("LOOKED_UP")), nullptr);
  EXPECT_EQ(Output(), "");
}

// A definition may not shadow any routine the host already has of its kind: its own built-ins as
// much as the module's routines. The host's routine is left as it was and nothing stays loaded.
TEST_F(ExtProc, NamesTheHostKnowsAreRefused) {
  khost::DeclareHostRoutine("PRINT", false);
  khost::DeclareHostRoutine("HELP", false);
  khost::DeclareHostRoutine("N_ELEMENTS", true);
  struct Case {
    const char *name;
    const char *sig;
    int expected;
  } cases[] = {
      {"print", "v(l)", -3},          // the host's procedure
      {"Help", "(l)", -3},            // likewise, any case
      {"n_elements", "l(l)", -3},     // the host's function
      {"slab", "v(l)", -3},           // the module's procedure
      {"extproc_query", "l(l)", -3},  // the module's function
      {"print", "l(l)", 0},           // a function of that name shadows nothing
      {"n_elements", "v(l)", 0},      // nor a procedure named like a function
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.sig);
    const bool function = std::string(c.sig).rfind("v", 0) != 0 && c.sig[0] != '(';
    EXPECT_EQ(Define(c.name, "echo_l", c.sig), c.expected);
    EXPECT_FALSE(c.expected != 0 && Loaded(kTestLib));
    if (c.expected != 0) {
      EXPECT_EQ(Query(c.name), "");
      // The module's own routine is still the one registered under the name.
      const khost::RoutineInfo *r = khost::FindRoutine(c.name, function);
      if (r) {
        EXPECT_TRUE(r->addedAtLoad);
      }
    }
  }
  EXPECT_EQ(Run("print", {L(3)}).value, 3);
  EXPECT_EQ(CallLong("ARRAY_ANY_MATCH", {khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1}),
                                         khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1})}),
            1);
}

// The command-line host refuses its own routine names when a script defines them, and the
// routine keeps working.
TEST_F(ExtProc, ScriptCannotShadowTheInterpretersRoutines) {
  const std::string dir = ::testing::TempDir();
  const std::string script = dir + "/extproc_shadow_" + std::to_string(getpid()) + ".pro";
  {
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f,
            "print, extproc_define('print', 'libc.so.6', 'abs', 'v(l)')\n"
            "print, extproc_define('abs', 'libc.so.6', 'abs', 'l(l)')\n"
            "print, extproc_define('c_abs', 'libc.so.6', 'abs', 'l(l)')\n"
            "print, abs(-2), c_abs(-3)\n");
    fclose(f);
  }
  const std::string command = std::string(KALDERS_CLI) + " --module '" +
                              khost::DefaultModulePath() + "' " + script +
                              " 2>/dev/null </dev/null";
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  remove(script.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_THAT(out, HasSubstr("          -3\n          -3\n           0\n"));
  EXPECT_THAT(out, HasSubstr("\n       2           3\n"));  // ABS is the built-in (an INT)
}

TEST_F(ExtProc, SoftFailuresGiveBackTheLibrary) {
  EXPECT_EQ(Define("f1", "answer", "l)", false, "/nonexistent/libnothing.so"), -1);
  EXPECT_EQ(Define("f2", "no_such_export", "l)"), -2);
  EXPECT_FALSE(Loaded(kTestLib));
  // An entry name far longer than any buffer, not exported under either name.
  EXPECT_EQ(Define("f3", std::string(4000, 'q'), "l)"), -2);
  EXPECT_FALSE(Loaded(kTestLib));
  EXPECT_EQ(Query("f1") + Query("f2") + Query("f3"), "");
  EXPECT_EQ(khost::FindRoutine("f2", true), nullptr);
}

TEST_F(ExtProc, HiddenLibraryCannotBeLoaded) {
  khost::Faults faults;
  faults.hiddenLibraries.insert(kTestLib);
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath(), faults), 1);
  EXPECT_EQ(Define("f", "answer", "l)"), -1);
}

TEST_F(ExtProc, RefusedRegistrationReturnsMinusThreeAndGivesBackTheLibrary) {
  const int atLoad = khost::RegistrationCount();
  khost::Faults faults;
  faults.refuseRegistration = atLoad + 1;  // the first routine defined after load
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath(), faults), 1);
  EXPECT_EQ(Define("refused", "answer", "l)"), -3);
  EXPECT_FALSE(Loaded(kTestLib));
  EXPECT_EQ(Query("refused"), "");
  EXPECT_EQ(khost::FindRoutine("refused", true), nullptr);
  // The next registration is accepted.
  EXPECT_EQ(Define("refused", "answer", "l)"), 0);
  EXPECT_EQ(Run("refused", {}).value, 42);
}

TEST_F(ExtProc, ExitGivesBackEveryLibraryOnce) {
  ASSERT_EQ(Define("one", "answer", "l)"), 0);
  ASSERT_EQ(Define("two", "echo_l", "l(l)"), 0);
  ASSERT_EQ(Define("three", "cos", "d(d)", false, "libm.so.6"), 0);
  EXPECT_TRUE(Loaded(kTestLib));
  khost::Shutdown();
  EXPECT_FALSE(Loaded(kTestLib));
}

TEST_F(ExtProc, EntryFoundUnderItsNameWithA) {
  ASSERT_EQ(Define("greet", "greet", "l)"), 0);
  EXPECT_EQ(Run("greet", {}).value, 65);
}

TEST_F(ExtProc, RoutineNamesAreLimitedTo255Characters) {
  khost::CallResult r = DefineCall(std::string(256, 'N'), "answer", "l)");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "EXTPROC_DEFINE: Error: routine names are limited to 255 characters.");
  EXPECT_FALSE(Loaded(kTestLib));
  const std::string longest(255, 'N');
  EXPECT_EQ(Define(longest, "answer", "l)"), 0);
  EXPECT_EQ(Query(std::string(255, 'n')), "l)");
  EXPECT_EQ(Query(std::string(256, 'n')), "");
}

TEST_F(ExtProc, TextArgumentsMustBeScalarStrings) {
  IDL_VPTR names = khost::StringArrayOf({2}, {"a", "b"});
  khost::CallResult r = Call("EXTPROC_DEFINE", {S("f"), S(kTestLib), L(5), S("l)")});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, StartsWith("EXTPROC_DEFINE: String expression required in this context: "));
  r = Call("EXTPROC_DEFINE", {names, S(kTestLib), S("answer"), S("l)")}, {ktest::Flag("CDECL")});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, StartsWith("EXTPROC_DEFINE: Expression must be a scalar in this context: "));
  r = Call("EXTPROC_DEFINE", {S("f"), S(kTestLib), S("answer"), D(1)});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, StartsWith("EXTPROC_DEFINE: String expression required in this context: "));
  EXPECT_FALSE(Loaded(kTestLib));
  r = Call("EXTPROC_QUERY", {L(3)});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, StartsWith("EXTPROC_QUERY: String expression required in this context: "));
  r = Call("EXTPROC_QUERY", {khost::StringArrayOf({1}, {"x"})});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, StartsWith("EXTPROC_QUERY: Expression must be a scalar in this context: "));
}

TEST_F(ExtProc, EveryLetterAsArgumentAndResult) {
  struct Case {
    const char *entry;
    const char *sig;
    IDL_VPTR arg;
    int type;      // of the result
    double value;  // of the result
  } cases[] = {
      {"echo_c", "c(c)", L(200), IDL_TYP_INT, 200},
      {"echo_c", "c(c)", L(300), IDL_TYP_INT, 44},  // the byte of 300
      {"echo_i", "i(i)", L(-1234), IDL_TYP_INT, -1234},
      {"echo_I", "I(I)", L(65535), IDL_TYP_UINT, 65535},
      {"echo_l", "l(l)", L(-123456789), IDL_TYP_LONG, -123456789},
      {"echo_L", "L(L)", khost::Scalar<IDL_ULONG>(IDL_TYP_ULONG, 4000000000u), IDL_TYP_ULONG,
       4000000000.0},
      {"echo_f", "f(f)", D(1.25), IDL_TYP_FLOAT, 1.25},
      {"echo_f", "f(f)", D(0.1), IDL_TYP_FLOAT, static_cast<double>(0.1f)},
      {"echo_d", "d(d)", D(-2.5e300), IDL_TYP_DOUBLE, -2.5e300},
      {"echo_d", "d(d)", L(7), IDL_TYP_DOUBLE, 7},
      {"echo_p", "p(p)", Address(reinterpret_cast<void *>(0x123456789aLL)), IDL_TYP_LONG64,
       static_cast<double>(0x123456789aLL)},
      // Narrow arguments reach the function sign- or zero-extended.
      {"widen_c", "l(c)", L(255), IDL_TYP_LONG, 255},
      {"widen_i", "l(i)", L(-5), IDL_TYP_LONG, -5},
      {"widen_i", "l(i)", L(40000), IDL_TYP_LONG, 40000 - 65536},
      {"widen_I", "l(I)", L(65535), IDL_TYP_LONG, 65535},
      {"widen_I", "l(I)", L(-1), IDL_TYP_LONG, 65535},
  };
  int n = 0;
  for (Case &c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.sig);
    const std::string name = "call" + std::to_string(n++);
    ASSERT_EQ(Define(name, c.entry, c.sig), 0);
    Scalar s = Run(name, {c.arg});
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.value, c.value);
  }
}

TEST_F(ExtProc, ShortArgumentsFromFloatingPointScalars) {
  ASSERT_EQ(Define("add_i", "add_i", "l(i,i)"), 0);
  EXPECT_EQ(Run("add_i", {D(2.7), khost::Scalar<float>(IDL_TYP_FLOAT, -3.9f)}).value, 2 - 3);
}

TEST_F(ExtProc, ProcedureAndFunctionWithoutArguments) {
  ASSERT_EQ(Define("set_counter", "set_counter", "(l)"), 0);
  ASSERT_EQ(Define("get_counter", "get_counter", "l)"), 0);
  khost::CallResult r = CallPro("SET_COUNTER", {L(77)});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Run("get_counter", {}).value, 77);
  EXPECT_EQ(khost::FindRoutine("set_counter", true), nullptr);
  // The host holds the argument count to the definition's.
  r = Call("GET_COUNTER", {L(1)});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "GET_COUNTER: Incorrect number of arguments.");
}

// Mixed arguments, on the stack and in registers (also every argument register, and a function of
// variable arguments reading its doubles from the registers' save area), each weighted by its
// position: a misplaced or badly widened one changes the sum.
TEST_F(ExtProc, MixedArgumentsArriveInPlace) {
  struct Case {
    const char *entry;
    const char *sig;
    std::vector<double> values;
  } cases[] = {
      {"mix19",
       "d(l,d,f,i,c,I,L,d,f,l,d,f,i,l,d,f,L,d,l)",
       {-3, 2.5, 0.75, -12, 200, 60000, 3000000000.0, -1.125, 4.5, 123456, 1e-3, -0.25, 77, -99,
        1e6, 8.0, 17, -0.5, 2147483647}},
      {"mix14",
       "d(l,f,i,d,c,f,I,d,L,d,l,f,d,d)",
       {-7, 0.5, -300, 1e10, 255, -2.25, 65535, 3.5, 4000000000.0, -1e-3, 2147483647, 1.75, -8,
        0.125}},
      {"mix7", "d(l,i,c,I,L,l,l)", {-1, -32768, 128, 40000, 4294967295.0, 5, -2147483647}},
      {"weighted_doubles", "d(l,d,d,d)", {3, 1.5, -2.25, 1e5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_EQ(Define(c.entry, c.entry, c.sig), 0);
    std::string letters;  // the argument letters
    for (const char *p = strchr(c.sig, '(') + 1; *p != ')'; ++p)
      if (*p != ',') letters += *p;
    ASSERT_EQ(letters.size(), c.values.size());
    std::vector<IDL_VPTR> args;
    double expected = 0;
    for (size_t k = 0; k < c.values.size(); ++k) {
      expected += static_cast<double>(k + 1) * c.values[k];
      // Doubles convert to any type but unsigned 32-bit values beyond the signed range.
      args.push_back(letters[k] == 'L' ? khost::Scalar<IDL_ULONG>(
                                             IDL_TYP_ULONG, static_cast<IDL_ULONG>(c.values[k]))
                                       : D(c.values[k]));
    }
    Scalar s = Run(c.entry, args);
    EXPECT_EQ(s.type, IDL_TYP_DOUBLE);
    EXPECT_DOUBLE_EQ(s.value, expected);
  }
}

TEST_F(ExtProc, AddressArguments) {
  ASSERT_EQ(Define("fill", "fill_squares", "(p,l)"), 0);
  ASSERT_EQ(Define("c_strlen", "strlen", "l(p)", true, "libc.so.6"), 0);
  ASSERT_EQ(Define("echo_p", "echo_p", "p(p)"), 0);

  // A named array is filled in place.
  IDL_VPTR named = Named("squares");
  IDL_VPTR values = khost::Vector<IDL_LONG>(IDL_TYP_LONG, {9, 9, 9, 9, 9});
  IDL_VarCopy(values, named);
  khost::CallResult r = CallPro("FILL", {named, L(4)});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(khost::ValuesAsDouble(named), (std::vector<double>{0, 1, 4, 9, 9}));

  // An expression or a constant would lose what the function writes.
  r = CallPro("FILL", {khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2}), L(2)});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, StartsWith("FILL: Expression must be named variable in this context: "));
  IDL_VPTR constant = khost::Vector<IDL_LONG>(IDL_TYP_LONG, {1, 2});
  constant->flags |= IDL_V_CONST;
  r = CallPro("FILL", {constant, L(2)});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, StartsWith("FILL: Constant not allowed in this context: "));

  // A string passes its text; the empty string an empty text.
  EXPECT_EQ(Run("c_strlen", {S("hello, world")}).value, 12);
  EXPECT_EQ(Run("c_strlen", {S("")}).value, 0);
  r = Call("C_STRLEN", {khost::StringArrayOf({2}, {"a", "b"})});
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, StartsWith("C_STRLEN: Expression must be a scalar in this context: "));

  // Any other scalar is taken as an address.
  EXPECT_EQ(Run("echo_p", {L(12345)}).value, 12345);
  static const char text[] = "four";
  EXPECT_EQ(Run("c_strlen", {Address(text)}).value, 4);
}

TEST_F(ExtProc, UndefinedArgumentIsRefusedBeforeTheCall) {
  ASSERT_EQ(Define("set_counter", "set_counter", "(l)"), 0);
  ASSERT_EQ(Define("get_counter", "get_counter", "l)"), 0);
  ASSERT_TRUE(CallPro("SET_COUNTER", {L(5)}).ok);
  khost::CallResult r = CallPro("SET_COUNTER", {Named("nothing")});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SET_COUNTER: Variable is undefined: nothing.");
  EXPECT_EQ(Run("get_counter", {}).value, 5);
}

TEST_F(ExtProc, SystemLibraries) {
  ASSERT_EQ(Define("c_cos", "cos", "d(d)", false, "libm.so.6"), 0);
  ASSERT_EQ(Define("c_strlen", "strlen", "l(p)", false, "libc.so.6"), 0);
  for (double x : {0.0, 0.5, -3.0, 100.0}) EXPECT_EQ(Run("c_cos", {D(x)}).value, std::cos(x));
  EXPECT_EQ(Run("c_strlen", {S("external procedures")}).value, 19);
}

}  // namespace
