// The interpreter in-process against the real module: what statements print, and how errors in
// parsing and evaluation are reported (message, line number and text; nothing after runs).
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "script_fixture.h"
#include "values.h"

namespace {

namespace fs = std::filesystem;

using ktest::Case;
using ktest::Script;

// Each Case row supplies a name, a script source and the exact text the run must print; Run
// returns everything captured.
class Prints : public Script, public ::testing::WithParamInterface<Case> {};

TEST_P(Prints, WhatIdlPrints) { EXPECT_EQ(Run(GetParam().source), GetParam().output); }

// Widths follow from the rows themselves. Each INT takes 8 columns, so ten of them fill 80 columns
// and the eleventh starts a new line. 250B + 10B = 260 wraps to 4 in a byte, and 32767 + 1 wraps
// to -32768. 32768 is too big for INT and becomes LONG, 2147483648 is too big for LONG and becomes
// LONG64, and "17 is read as octal, giving 15.
const Case kPrintCases[] = {
    {"ScalarsOfEveryWidth", "print, 5B, 5S, 5, 5L, 5U, 5UL, 5LL, 5ULL",
     "   5       5       5           5       5           5                     5\n                 "
     "    5\n"},
    {"RealsAndText", "print, 'x =', 1.5, 2.5d, -0.125e2",
     "x =      1.50000       2.5000000     -12.5000\n"},
    {"LiteralsTakeTheSmallestIntegerType", "help, 32767, 32768, 2147483648, 'FF'x, \"17, 0x1fL",
     "<Expression>    INT       =    32767\n"
     "<Expression>    LONG      =        32768\n"
     "<Expression>    LONG64    =             2147483648\n"
     "<Expression>    INT       =      255\n"
     "<Expression>    INT       =       15\n"
     "<Expression>    LONG      =           31\n"},
    {"LongVectorsWrapAtEightyColumns", "print, indgen(11)",
     "       0       1       2       3       4       5       6       7       8       9\n      "
     "10\n"},
    {"RowsOfTwoDimensionsAndPlanes", "print, indgen(2, 2, 2)",
     "       0       1\n       2       3\n\n       4       5\n       6       7\n"},
    {"AnArrayEndsItsLine", "print, 'v:', [1, 2], 'after'", "v:       1       2\nafter\n"},
    {"StringArraysAreSpaced", "print, ['ab', 'c', 'def']", "ab c def\n"},
    {"EmptyPrint", "print", "\n"},
    {"PromotionAndWrapping",
     "help, 1B + 2, 1 + 2L, 1L + 2.0, 2.0 + 1d, 3UL + 1LL & print, 250B + 10B, 32767 + 1",
     "<Expression>    INT       =        3\n"
     "<Expression>    LONG      =            3\n"
     "<Expression>    FLOAT     =       3.00000\n"
     "<Expression>    DOUBLE    =        3.0000000\n"
     "<Expression>    LONG64    =                      4\n"
     "   4  -32768\n"},
    {"IntegerDivisionTruncatesAndDivideByZeroIsReported", "print, 7 / 2, -7 / 2, 1 / 0",
     "       3      -3       0\n% Program caused arithmetic error: Integer divide by 0\n"},
    {"ShorterArrayDecidesTheLength", "print, [1, 2, 3] * [10, 20], -[1, 2] + 1",
     "      10      40\n       0      -1\n"},
    {"StringConcatenation", "print, 'a' + 'b' + strtrim(12, 2), 'n=' + string(3B)", "ab12n=\003\n"},
    {"SubscriptsAndRanges",
     "a = indgen(4, 3) & print, a[5], a[1, 2], a[-1] & print, a[1:2, 0] & print, a[*, 1] & print, "
     "a[[0, 11]] & print, a[0:*:5]",
     "       5       9      11\n       1       2\n       4       5       6       7\n       0      "
     "11\n       0       5      10\n"},
    {"SubscriptedStores", "a = intarr(5) & a[1] = 7 & a[3:4] = [8, 9] & a[0] = 2.9 & print, a",
     "       2       7       0       8       9\n"},
    {"TwoDimensionalLiterals", "a = [[1, 2, 3], [4, 5, 6]] & help, a & print, [[a], [a]]",
     "A               INT       = Array[3, 2]\n"
     "       1       2       3\n       4       5       6\n       1       2       3\n       4       "
     "5       6\n"},
    {"Generators",
     "print, bindgen(3), lindgen(2), findgen(2), dindgen(1) & help, strarr(2), dblarr(2, 3)",
     "   0   1   2\n           0           1\n      0.00000      1.00000\n       0.0000000\n"
     "<Expression>    STRING    = Array[2]\n<Expression>    DOUBLE    = Array[2, 3]\n"},
    {"Conversions",
     "print, fix(3.9), long(-2.5), byte(258), float('1.5'), double(2) & print, byte('AZ'), "
     "string(byte('hi'))",
     "       3          -2   2      1.50000       2.0000000\n  65  90\nhi\n"},
    {"ExtractionReadsRawBytes", "print, long(bindgen(8), 4), byte(258L, 0, 2)",
     "   117835012   2   1\n"},
    {"Inquiry",
     "a = fltarr(3, 4) & print, n_elements(a), n_elements(nothing), size(a) & print, size(a, "
     "/dimensions), size(a, /n_dim), size(a, /type), size(5)",
     "          12           0           2           3           4           4\n          12\n"
     "           3           4\n           2           4           0           2           1\n"},
    {"Reductions",
     "a = [3, -1, 4] & print, total(a), total([1d, 2d]), min(a, where), where, max(a, min=low), "
     "low & print, total(indgen(2, 3), 2)",
     "      6.00000       3.0000000      -1           1       4      -1\n      6.00000      "
     "9.00000\n"},
    {"ArrayEqualAndReform",
     "print, array_equal([1, 2], [1.0, 2.0]), array_equal([1, 2], 1), array_equal(1, [1, 1]) & "
     "help, reform(indgen(6), 2, 3), reform(indgen(1, 3))",
     "   1   0   1\n<Expression>    INT       = Array[2, 3]\n<Expression>    INT       = "
     "Array[3]\n"},
    {"StrtrimModes",
     "print, '[' + strtrim('  a  ') + ']', '[' + strtrim('  a  ', 1) + ']', '[' + strtrim('  a  ', "
     "2) + ']'",
     "[  a][a  ][a]\n"},
    {"ContinuationAndComments", "x = 1 + $ ; more below\n  2 ; done\nprint, x ; 3", "       3\n"},
    {"KeywordAbbreviationsAndFlags", "print, size(indgen(2, 5), /dim), total([1, 2], /doub)",
     "           2           5\n       3.0000000\n"},
    {"ModuleRoutinesFillNamedOutputs",
     "n = packvar(indgen(3), p) & m = unpackvar(p, back) & help, back & print, back",
     "BACK            INT       = Array[3]\n       0       1       2\n"},
    {"ModuleMessagesAppearInOrder",
     "print, 'before' & print, array_any_match([1, 2], [1L, 2L]) & print, 'after'",
     "before\n% ARRAY_ANY_MATCH: Arrays must be of the same type \n\n           0\nafter\n"},
};

// The lambda names each generated test after its row, so a failing row is reported by name.
INSTANTIATE_TEST_SUITE_P(Statements, Prints, ::testing::ValuesIn(kPrintCases),
                         [](const auto &row) { return std::string(row.param.name); });

// Same rows as Prints, but the second argument to Run is the exit status the run is expected to
// end with.
class Fails : public Script, public ::testing::WithParamInterface<Case> {};

// Every error stops the script with status 1; the statements after it never run.
TEST_P(Fails, WithTheMessageLineAndText) {
  // A print is appended after the source; seeing it in the output would mean that execution went
  // on past the error.
  EXPECT_EQ(Run(std::string(GetParam().source) + "\nprint, 'not reached'\n", 1), GetParam().output);
}

// Runtime errors print the message, a "% Execution halted at:" line naming the routine, the line
// and the file, and then the statement's source text after two spaces. Syntax errors print the
// line, a caret under the column, the message and an "At:" line. Every syntax error is listed and
// nothing runs, so 'runs?' is never printed. A statement continued with $ is reported at its first
// line and shown with all its lines.
const Case kErrorCases[] = {
    {"UndefinedVariable", "x = 1\ny = x + z",
     "% Variable is undefined: Z.\n% Execution halted at: $MAIN$ line 2 of test.pro\n  y = x + "
     "z\n"},
    {"UndefinedFunction", "y = nosuch(1)",
     "% Attempt to call undefined function: 'NOSUCH'.\n% Execution halted at: $MAIN$ line 1 of "
     "test.pro\n  y = nosuch(1)\n"},
    {"UndefinedProcedure", "\n\nnosuch, 1",
     "% Attempt to call undefined procedure: 'NOSUCH'.\n% Execution halted at: $MAIN$ line 3 of "
     "test.pro\n  nosuch, 1\n"},
    {"BuiltinArgumentCount", "y = indgen()",
     "% INDGEN: Incorrect number of arguments.\n% Execution halted at: $MAIN$ line 1 of test.pro\n "
     " y = indgen()\n"},
    {"ModuleArgumentCount", "y = array_any_match([1])",
     "% ARRAY_ANY_MATCH: Incorrect number of arguments.\n% Execution halted at: $MAIN$ line 1 of "
     "test.pro\n  y = array_any_match([1])\n"},
    {"ModuleAbort", "y = array_any_match(1, [1])",
     "% ARRAY_ANY_MATCH: Expression must be an array in this context: <INT      (       1)>.\n"
     "% Execution halted at: $MAIN$ line 1 of test.pro\n  y = array_any_match(1, [1])\n"},
    {"ModuleOutputMustBeNamed", "n = packvar(1, (p))",
     "% PACKVAR: Expression must be named variable in this context: <UNDEFINED>.\n"
     "% Execution halted at: $MAIN$ line 1 of test.pro\n  n = packvar(1, (p))\n"},
    {"UnknownKeyword", "print, total([1], /nosuch)",
     "% Keyword NOSUCH not allowed in call to: TOTAL\n% Execution halted at: $MAIN$ line 1 of "
     "test.pro\n  print, total([1], /nosuch)\n"},
    {"AmbiguousKeyword", "print, size(1, /n)",
     "% Ambiguous keyword abbreviation: N.\n% Execution halted at: $MAIN$ line 1 of test.pro\n  "
     "print, size(1, /n)\n"},
    {"SubscriptOutOfRange", "a = [1, 2]\ni = 2\nprint, a[i]",
     "% Attempt to subscript A with I is out of range.\n% Execution halted at: $MAIN$ line 3 of "
     "test.pro\n  print, a[i]\n"},
    {"RangeOutOfRange", "a = [1, 2] & print, a[1:5]",
     "% Subscript range values of the form low:high must be >= 0, < size, with low <= high: A.\n"
     "% Execution halted at: $MAIN$ line 1 of test.pro\n  a = [1, 2] & print, a[1:5]\n"},
    {"BadDimensions", "a = bytarr(3, 0)",
     "% BYTARR: Array dimensions must be greater than 0.\n% Execution halted at: $MAIN$ line 1 of "
     "test.pro\n  a = bytarr(3, 0)\n"},
    {"ConcatenationShapes", "a = [[1, 2], [3]]",
     "% Unable to concatenate variables because the dimensions do not agree: <INT      Array[1]>.\n"
     "% Execution halted at: $MAIN$ line 1 of test.pro\n  a = [[1, 2], [3]]\n"},
    {"ReformCount", "a = reform(indgen(6), 4)",
     "% REFORM: New subscripts must not change the number elements in <INT      Array[6]>.\n"
     "% Execution halted at: $MAIN$ line 1 of test.pro\n  a = reform(indgen(6), 4)\n"},
    {"ContinuedStatementShowsAllItsLines", "x = 1 + $\n  q",
     "% Variable is undefined: Q.\n% Execution halted at: $MAIN$ line 1 of test.pro\n  x = 1 + $\n "
     "   q\n"},
    {"MissingBatchFile", "@no_such_file_here",
     "% Error opening file. File: no_such_file_here.\n% Execution halted at: $MAIN$ line 1 of "
     "test.pro\n  @no_such_file_here\n"},
    {"SyntaxErrorsAreAllReportedBeforeAnythingRuns",
     "print, 'runs?'\nx = (1 + 2\ny = 3 +* 4\nprint, 'x\n",
     "x = (1 + 2\n          ^\n% Syntax error.\n  At: test.pro, Line 2\n"
     "y = 3 +* 4\n       ^\n% Syntax error.\n  At: test.pro, Line 3\n"
     "print, 'x\n       ^\n% String literal is not terminated.\n  At: test.pro, Line 4\n"},
    {"BadNumbers", "x = 300B\ny = 1.5q",
     "x = 300B\n    ^\n% Integer constant is too large for its type.\n  At: test.pro, Line 1\n"
     "y = 1.5q\n    ^\n% Syntax error.\n  At: test.pro, Line 2\n"},
};

INSTANTIATE_TEST_SUITE_P(Errors, Fails, ::testing::ValuesIn(kErrorCases),
                         [](const auto &row) { return std::string(row.param.name); });

// exit's status becomes Run's result, 4 here, and the print after it never runs.
TEST_F(Script, ExitEndsTheScriptWithItsStatus) {
  EXPECT_EQ(Run("print, 1\nexit, status=4\nprint, 2", 4), "       1\n");
  EXPECT_TRUE(interp_->exited());
}

// RunLine reports an error without the "Execution halted" lines, and variables survive it, so
// total(x) still prints 6 after a runtime error and a syntax error. The subscript 7 is named as
// the value <INT (7)>, because there is no variable to name.
TEST_F(Script, PromptReportsAnErrorAndKeepsItsVariables) {
  // Cleared first so that only these four lines' output is compared.
  out_.clear();
  interp_->RunLine("x = [1, 2, 3]");
  interp_->RunLine("print, x[7]");
  interp_->RunLine("print, x + (1 +");
  interp_->RunLine("print, total(x)");
  EXPECT_EQ(out_,
            "% Attempt to subscript X with <INT      (       7)> is out of range.\n"
            "print, x + (1 +\n"
            "               ^\n"
            "% Syntax error.\n"
            "      6.00000\n");
  EXPECT_FALSE(interp_->exited());
}

TEST_F(Script, BatchFilesShareVariablesAndReportTheirOwnLines) {
  // The process id in the directory name keeps concurrent runs of the suite from sharing files.
  fs::path dir = fs::temp_directory_path() / ("kalders_batch_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "inner.pro") << "; inner\ny = x * 2\nprint, y\nprint, y + nothing\n";
  std::string outer = (dir / "outer.pro").string();
  std::ofstream(outer) << "x = 21\n@inner\nprint, 'not reached'\n";
  out_.clear();
  // RunFile returns 1 because the error inside the batch file also stops the outer file, so 'not
  // reached' is never printed.
  EXPECT_EQ(interp_->RunFile(outer), 1);
  fs::remove_all(dir);
  // The inner file is found beside the outer one, with .pro added.
  EXPECT_EQ(
      out_,
      "      42\n% Variable is undefined: NOTHING.\n% Execution halted at: $MAIN$ line 4 of " +
          (dir / "inner.pro").string() + "\n  print, y + nothing\n");
}

TEST_F(Script, FilePathAndFileDelete) {
  std::string name = "kalders_fp_" + std::to_string(getpid());
  // IDL_TMPDIR points filepath's /tmp keyword at the system temporary directory, so p equals
  // file's path.
  setenv("IDL_TMPDIR", fs::temp_directory_path().c_str(), 1);
  fs::path file = fs::temp_directory_path() / name;
  std::ofstream(file) << "x";
  // The second file_delete uses /quiet, so deleting the already-removed file is not an error.
  EXPECT_EQ(Run("p = filepath('" + name +
                "', /tmp) & print, p & file_delete, p\n"
                "print, filepath('f.pro', root_dir='/r', subdirectory=['a', 'b'])\n"
                "file_delete, p, /quiet"),
            file.string() + "\n/r/a/b/f.pro\n");
  EXPECT_FALSE(fs::exists(file));
  // Without /quiet, the missing file stops the run with status 1. Only 41 characters are compared:
  // the 38-character message prefix plus the first 3 characters of the path.
  EXPECT_EQ(Run("file_delete, '" + file.string() + "'", 1).substr(0, 41),
            "% FILE_DELETE: Unable to delete file: " + file.string().substr(0, 3));
}

TEST_F(Script, VariablesAreNamedHostVariables) {
  // packvar's second argument is a named output, so C is created with the BYTE type it is given.
  Run("a = 5L\nb = a\nn = packvar(a, c)");
  IDL_VPTR a = interp_->Find("A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(khost::NameOf(a), "A");
  EXPECT_EQ(a->type, IDL_TYP_LONG);
  ASSERT_NE(interp_->Find("C"), nullptr);
  EXPECT_EQ(interp_->Find("C")->type, IDL_TYP_BYTE);
  // b holds its own host variable, not a second name for a's.
  EXPECT_NE(interp_->Find("B"), a);  // assignment copies
}

// The bounds an embedding program sets for scripts it does not trust: the statement budget (loop
// rounds count, a WHILE without a body included), the call filter (built-ins, module routines and
// batch files; routines the script defines are not asked about), the array size and the text size.
TEST_F(Script, LimitsForUntrustedScripts) {
  kscript::Interpreter::Limits limits;
  // 50 statements per run. Every loop round and every statement counts against it.
  limits.statements = 50;
  // Only PRINT and INDGEN pass the filter. The script-defined procedure p runs without being asked
  // about.
  limits.allowCall = [](const std::string &name) { return name == "PRINT" || name == "INDGEN"; };
  interp_->SetLimits(limits);
  EXPECT_EQ(Run("pro p, x\n  print, x\nend\np, indgen(2)"), "       0       1\n");
  EXPECT_EQ(Run("while 1 do begin\nendwhile", 1),
            "% Statement budget of 50 spent.\n% Execution halted at: $MAIN$ line 1 of "
            "test.pro\n  while 1 do begin\n");
  // The budget is per run.
  EXPECT_EQ(Run("for i = 1, 20 do x = i\nprint, x"), "      20\n");
  EXPECT_EQ(Run("print, lindgen(2)", 1),
            "% Call not allowed here: LINDGEN.\n% Execution halted at: $MAIN$ line 1 of "
            "test.pro\n  print, lindgen(2)\n");
  // Only the first message line and the next line's leading % are compared; the halt text that
  // follows is not checked.
  EXPECT_EQ(Run("wait, 100", 1).substr(0, 32), "% Call not allowed here: WAIT.\n%");
  // A routine of the same name does not hide the built-in from the filter.
  EXPECT_EQ(Run("pro wait, x\nend\nwait, 100", 1).substr(0, 32),
            "% Call not allowed here: WAIT.\n%");
  EXPECT_EQ(Run("n = packvar(1, p)", 1).substr(0, 35), "% Call not allowed here: PACKVAR.\n%");
  // A batch file goes through the same filter under its whole @ text, so the filter can refuse any
  // path.
  EXPECT_EQ(Run("@/etc/passwd", 1).substr(0, 40), "% Call not allowed here: @/etc/passwd.\n%");

  // An empty Limits removes the statement budget and the call filter before the size checks begin.
  interp_->SetLimits({});
  // 64 bytes: bytarr(64) fits exactly and bytarr(65) fails. A text limit of 8: 'abcd' + 'efgh'
  // fits, and one more character gives "String too long."
  khost::SetArrayByteLimit(64);
  kscript::SetTextLimit(8);
  EXPECT_EQ(Run("a = bytarr(64) & b = 'abcd' + 'efgh' & print, n_elements(a), b"),
            "          64abcdefgh\n");
  EXPECT_EQ(Run("a = bytarr(65)", 1).substr(0, 44),
            "% Unable to allocate memory: to make array.\n");
  EXPECT_EQ(Run("b = 'abcd' + 'efghi'", 1).substr(0, 23), "% String too long.\n% Ex");
  // These two setters are not part of interp_'s Limits, so they are set back here rather than
  // through SetLimits.
  khost::SetArrayByteLimit(0);
  kscript::SetTextLimit(SIZE_MAX);
}

}  // namespace
