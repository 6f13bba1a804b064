// The language of the interpreter: blocks and loops, operators with their precedence, types and
// truth rules, routines defined in the program, the built-ins of loops, the reading of text as
// numbers shared with the host, and the faults a hostile program must not turn into crashes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "script_fixture.h"

namespace {

using ktest::Case;
using ktest::Script;

// Each row runs its source and compares the entire output with the row's text.
class Runs : public Script, public ::testing::WithParamInterface<Case> {};

TEST_P(Runs, AsIdlRunsIt) { EXPECT_EQ(Run(GetParam().source), GetParam().output); }

// Used as the name generator for every suite, so failures are reported by row name.
std::string RowName(const ::testing::TestParamInfo<Case> &row) { return row.param.name; }

// for i = 10, 1, -4 prints 10, 6 and 2, then leaves i at -2, the first value past the end; j
// likewise ends at 3, and stays LONG because it started as 0L. An empty range, such as 3 down to 1
// with no step, never runs and leaves i at 3. When the body adds 3, i goes 0, then 3+1=4, then
// 7+1=8, and 11+1=12 ends the loop. A REPEAT body runs at least once: 3 becomes 1, then -1.
const Case kConstructs[] = {
    {"IfThenElseOnOneLine",
     "for i = 0, 3 do if i mod 2 eq 0 then print, i, ' even' else print, i, ' odd'",
     "       0 even\n       1 odd\n       2 even\n       3 odd\n"},
    {"IfBlocksWithTheirClosingWords",
     "x = 5\nif x gt 3 then begin\n  print, 'big'\n  y = 1\nendif else begin\n  print, "
     "'small'\nendelse\n"
     "if x lt 3 then begin\n  print, 'no'\nend else begin\n  print, 'else', y\nend",
     "big\nelse       1\n"},
    {"IfWithoutElseDoesNothingWhenFalse", "if 0 then print, 'no'\nprint, 'after'", "after\n"},
    {"ForWithStepAndTheVariableAfterwards",
     "for i = 10, 1, -4 do print, i\nprint, 'after', i\nfor j = 0L, 2 do k = j\nhelp, j, k",
     "      10\n       6\n       2\nafter      -2\nJ               LONG      =            3\nK     "
     "          LONG      =            2\n"},
    {"ForOverRealsAndAnEmptyRange",
     "for x = 0.5, 2.0, 0.5 do print, x\nfor i = 3, 1 do print, 'never'\nprint, i",
     "     0.500000\n      1.00000\n      1.50000\n      2.00000\n       3\n"},
    {"ForBodyMayChangeItsVariable", "for i = 0, 9 do begin\n  print, i\n  i = i + 3\nendfor",
     "       0\n       4\n       8\n"},
    {"WhileAndRepeat",
     "i = 0\nwhile i lt 3 do i = i + 1\nprint, i\nrepeat begin\n  i = i - 2\n  print, i\nendrep "
     "until i le 0\n"
     "repeat i = i + 5 until i gt 7\nprint, i",
     "       3\n       1\n      -1\n       9\n"},
    {"BreakAndContinueActOnTheInnermostLoop",
     "for i = 0, 2 do begin\n  for j = 0, 5 do begin\n    if j eq 1 then continue\n    if j ge 3 "
     "then break\n"
     "    print, i, j\n  endfor\nendfor\nn = 0\nwhile 1 do begin & n = n + 1 & if n ge 4 then "
     "break & endwhile\nprint, n",
     "       0       0\n       0       2\n       1       0\n       1       2\n       2       0\n   "
     "    2       2\n       4\n"},
    {"AmpersandJoinsStatementsInsideBlocks",
     "for i = 1, 2 do begin & x = i * 10 & print, x & endfor\nbegin\n  print, 'plain block'\nend",
     "      10\n      20\nplain block\n"},
    {"CommentsAndContinuationsInsideBlocks",
     "for i = 0, 1 do begin ; loop\n  print, i, $ ; first\n    i + 10\nendfor ; done",
     "       0      10\n       1      11\n"},
};
INSTANTIATE_TEST_SUITE_P(Constructs, Runs, ::testing::ValuesIn(kConstructs), RowName);

// CASE runs the first clause that matches; SWITCH runs from it on until BREAK. Clause values are
// compared as EQ compares them and read in order, only until one matches; ELSE matches where it
// stands. Outputs as GDL prints them, but for CONTINUE in a SWITCH inside a loop, which GDL
// refuses and IDL takes to the loop's next round.
const Case kCases[] = {
    {"CaseRunsTheFirstMatchOnly",
     "function loud, v\n  print, 'read', v\n  return, v\nend\n"
     "case 2 of\n  loud(1): print, 'one'\n  loud(2): print, 'two'\n  2: print, 'two again'\n"
     "  loud(3): print, 'three'\n  else: print, 'else'\nendcase\n"
     "case 'b' of & 'a': print, 'A' & 'b': begin\n  print, 'B1'\n  print, 'B2'\n  end\nend\n"
     "case 1.0 of\n  1: print, 'float one is int one'\nendcase\n"
     "case 7 of\n  1: print, 'no'\n  else: begin\n    print, 'else block'\n  endelse\nendcase\n"
     "case 5 of\n  5: begin\n    print, 'closed by endcase'\n  endcase\n  5:\nendcase\n"
     "case 3 of\n  3:\n  else: print, 'not run'\nendcase\nprint, 'done'",
     "read       1\nread       2\ntwo\nB1\nB2\nfloat one is int one\nelse block\n"
     "closed by endcase\ndone\n"},
    {"SwitchFallsThroughUntilBreak",
     "for i = 0, 4 do begin\n  switch i of\n    1: print, 'one', i\n    2: begin\n"
     "      print, 'two', i\n      break\n    endswitch\n    3: print, 'three', i\n"
     "    else: print, 'else', i\n  endswitch\nendfor\n"
     "switch 9 of\n  1: print, 'no'\nendswitch\n"
     "switch 'b' of\n  'a': print, 'a'\n  else: print, 'else stands first'\n  'b': print, 'b'\n"
     "endswitch",
     "else       0\none       1\ntwo       1\ntwo       2\nthree       3\nelse       3\n"
     "else       4\nelse stands first\nb\n"},
    {"BreakLeavesTheStatementContinueAndReturnGoOn",
     "function kind, x\n  case 1 of\n    x lt 0: return, 'negative'\n    x eq 0: break\n"
     "    else: return, 'positive'\n  endcase\n  return, 'zero'\nend\n"
     "print, kind(-3), ' ', kind(0), ' ', kind(4)\n"
     "n = 0\nwhile n lt 6 do begin\n  n = n + 1\n  switch n mod 3 of\n    0: continue\n"
     "    1: begin\n      if n gt 3 then break\n      print, 'one', n\n    end\n"
     "    2: print, 'from one or two', n\n  endswitch\n  print, 'round', n\nendwhile\n"
     "case 2 of\n  2: switch 2 of\n    2: case 0 of\n      0: print, 'nested'\n    endcase\n"
     "  endswitch\nendcase",
     "negative zero positive\none       1\nfrom one or two       1\nround       1\n"
     "from one or two       2\nround       2\nround       4\nfrom one or two       5\n"
     "round       5\nnested\n"},
};
// Both tables feed the same Runs test; only the instantiation prefix differs.
INSTANTIATE_TEST_SUITE_P(Cases, Runs, ::testing::ValuesIn(kCases), RowName);

// -2^2 is -4 because ^ binds tighter than unary minus, and 2^3^2 = 2^9 = 64 groups from the right.
// < and > are minimum and maximum at the level of + and -, read left to right: 5 < 3 > 4 is
// max(min(5,3),4) = 4, and 1 - 2 < 3 is min(-1,3) = -1. In 6 and 3 eq 3, the eq is done first,
// giving 6 and 1 = 0.
const Case kOperators[] = {
    {"ArithmeticPrecedence",
     "print, 2 + 3 * 4, (2 + 3) * 4, -2^2, 2^3^2, 2 * 7 mod 3, 7 mod 3 * 2, 10 - 4 - 3",
     "      14      20      -4      64       2       2       3\n"},
    {"MinimumAndMaximumSitWithPlusAndMinus",
     "print, 5 < 3 > 4, 2 * 3 < 4, 1 - 2 < 3, [1, 5, 9] < 4 > 2",
     "       4       4      -1       2       4       4\n"},
    {"RelationalGiveBytes",
     "print, 1 + 2 eq 3, 3 ne 3, 2 lt 3, 3 le 3, 4 gt 5, 5 ge 5, [1, 2, 3] gt 1 & help, 1 eq 1",
     "   1   0   1   1   0   1   0   1   1\n<Expression>    BYTE      =    1\n"},
    {"RelationalOverTextAndMixedTypes",
     "print, 'abc' lt 'abd', 'b' gt 'abc', 'x' eq 'x', '5' eq 5, 2.5 gt 2, 1 eq 1.0d",
     "   1   1   1   1   1   1\n"},
    {"BitwiseAndLogicalWordsBindLooserThanComparisons",
     "print, 5 and 3, 5 or 3, 5 xor 3, 1 or 2 eq 2, 6 and 3 eq 3, not 5, not 1 eq -2",
     "       1       7       6       1       0      -6   1\n"},
    {"AndOrOfRealsGiveOperands",
     "print, 2.5 and 3.0, 0.0 and 3.0, 2.5 or 3.0, 0.0 or 3.0, not 0.0, not 2.5",
     "      3.00000      0.00000      2.50000      3.00000      1.00000      0.00000\n"},
    {"LogicalOperatorsReadNonZeroAsTrue",
     "print, 2 && 1, 0 || 0.0, ~2, ~0, ~'', 'a' && 1, 1 || 0 && 0, ~ 1 eq 2, ~[0, 1, 2]",
     "   1   0   0   1   1   1   0   0   1   0   0\n"},
    {"LogicalOperatorsStopEarly", "x = 0 && never_defined & y = 1 || never_defined & print, x, y",
     "   0   1\n"},
    {"ModuloKeepsTheDividendsSign", "print, -7 mod 3, 7 mod -3, 7.5 mod 2, 7 mod 0",
     "      -1       1      1.50000       0\n"
     "% Program caused arithmetic error: Integer divide by 0\n"},
    {"PowersOfIntegersAndReals",
     "print, 2^10, 2^(-1), (-1)^(-3), 2.0^3, 4^0.5 & help, 2 ^ 2.0, 2L ^ 3",
     "    1024       0      -1      8.00000      2.00000\n<Expression>    FLOAT     =       "
     "4.00000\n"
     "<Expression>    LONG      =            8\n"},
    {"ConditionalExpressionUsesIfTruth",
     "print, 1 ? 'a' : 'b', 2 ? 'a' : 'b', 5 gt 3 ? 10 : 20, 0 ? 1 : 1 ? 2 : 3",
     "ab      10       2\n"},
    {"PromotionOfMixedOperands", "help, 5 and 3L, 3 < 2.0, 2 mod 3L, 1B + 1, 3UL > 2LL, 1.5 * 2d",
     "<Expression>    LONG      =            1\n<Expression>    FLOAT     =       2.00000\n"
     "<Expression>    LONG      =            2\n<Expression>    INT       =        2\n"
     "<Expression>    LONG64    =                      3\n<Expression>    DOUBLE    =        "
     "3.0000000\n"},
    {"IfTruthOfEveryKind",
     "if 2 then print, 'two' else print, 'two is false'\nif 3 then print, 'three'\nif 0.5 then "
     "print, 'half'\n"
     "if '' then print, 'empty' else print, 'empty is false'\nif 'a' then print, 'text'\nif [1] "
     "then print, 'one-element'\n"
     "if -1L then print, 'minus one'\nif 0.0 then print, 'zero' else print, 'zero is false'",
     "two is false\nthree\nhalf\nempty is false\ntext\none-element\nminus one\nzero is false\n"},
};
INSTANTIATE_TEST_SUITE_P(Operators, Runs, ::testing::ValuesIn(kOperators), RowName);

// n_params counts only positional arguments. sc=0 and sc=[0] leave keyword_set false, while the
// two-element sc=[0, 0] makes it true.
const Case kRoutines[] = {
    {"RoutinesCallOthersDefinedBeforeOrAfterThem",
     "function twice, x\n  return, x * 2\nend\nfunction quarter, x\n  return, half(x) / 2\nend\n"
     "function half, x\n  return, x / 2\nend\n"
     "pro show, a, b, scale=scale, verbose=verbose\n  compile_opt idl2\n"
     "  print, n_params(), keyword_set(verbose), keyword_set(scale), a\nend\n"
     "print, twice(21), quarter(18.0)\nshow, 1\nshow, 2, 3, /verb, sc=0\nshow, 4, sc=[0]\nshow, 5, "
     "sc=[0, 0]",
     "      42      4.50000\n           1       0       0       1\n           2       1       0    "
     "   2\n"
     "           1       0       0       4\n           1       0       1       5\n"},
    {"NamedArgumentsAreFilledThroughReferences",
     "pro fill, out, count=count\n  out = [1, 2, 3]\n  count = n_elements(out)\nend\nfill, v, "
     "count=n\nprint, v, n\n"
     "fill, [9], count=m\nhelp, m",
     "       1       2       3\n           3\nM               LONG      =            3\n"},
    {"ExpressionsArePassedAsCopies",
     "pro bump, x\n  x = x + 1\nend\na = 1\nbump, a\nbump, a + 0\nbump, (a)\nprint, a",
     "       2\n"},
    {"LocalVariablesStayLocal",
     "function f, x\n  y = x + 1\n  return, y\nend\ny = 100\nprint, f(1), y", "       2     100\n"},
    {"RecursionAndEarlyReturn",
     "function fact, n\n  if n le 1 then return, 1L\n  return, n * fact(n - 1)\nend\n"
     "pro early, x\n  if x then return\n  print, 'ran'\nend\nprint, fact(10)\nearly, 1\nearly, 0",
     "     3628800\nran\n"},
    {"MainLevelClosedByEnd", "pro hello\n  print, 'hello'\nend\n\nhello\nprint, 'main'\nend\n",
     "hello\nmain\n"},
    {"LoopsInsideRoutines",
     "function total_to, n\n  s = 0L\n  for i = 1, n do s = s + i\n  return, s\nend\nprint, "
     "total_to(100)",
     "        5050\n"},
};
INSTANTIATE_TEST_SUITE_P(Routines, Runs, ::testing::ValuesIn(kRoutines), RowName);

const Case kBuiltins[] = {
    {"WhereWithItsCount",
     "i = where([0, 3, 0, 5], n) & print, i, n & j = where([0, 0], m) & print, j, m",
     "           1           3\n           2\n          -1           0\n"},
    {"StringWithFormats",
     "print, string(3.14159, format='(F8.3)') + '|' + string(42, format='(I5)') + '|' + "
     "string('ab', format='(A5)')\n"
     "print, string(12345.678d, format='(E12.4)') + '|' + string(7, 8, format='(\"x=\", I2, 2X, "
     "I3)')\n"
     "print, string(2.7, format='(I3)') + string(123456, format='(I3)') + string(5, format='(I)')\n"
     "print, string([1, 2, 3], format='(I2)')",
     "   3.142|   42|   ab\n  1.2346E+04|x= 7    8\n  2***      5\n 1  2  3\n"},
    {"TextRoutines",
     "print, '[' + strcompress('  a   b  ') + ']', '[' + strcompress(' a b ', /remove_all) + ']', "
     "strupcase('aBc'), "
     "strlowcase('aBc'), strlen('hello'), strlen(['', 'ab'])",
     "[ a b ][ab]ABCabc           5           0           2\n"},
    {"MathematicalFunctions",
     "print, abs(-3), abs(-2.5), sqrt(16), sin(0.0), cos(0d), floor(-2.5), round(2.5), "
     "round(-2.5), floor(7)\n"
     "help, sqrt(4d), floor(2.5), round(2.5, /l64)",
     "       3      2.50000      4.00000      0.00000       1.0000000          -3\n           3    "
     "      -3       7\n"
     "<Expression>    DOUBLE    =        2.0000000\n<Expression>    LONG      =            2\n"
     "<Expression>    LONG64    =                      3\n"},
    {"SeededRandomNumbersRepeat",
     "s1 = 7L & a = randomu(s1, 4) & s2 = 7L & b = randomu(s2, 4) & print, array_equal(a, b), "
     "min(a) ge 0, max(a) lt 1\n"
     "c = randomu(s1, 4) & print, array_equal(a, c) & help, randomu(s1), randomu(s1, 2, 3, "
     "/double)",
     "   1   1   1\n   0\n<Expression>    FLOAT     = " /* value varies */},
    {"SystemTime", "t = systime(1) & help, t & print, t gt 1.6d9, strlen(systime()) eq 24",
     "T               DOUBLE    = " /* value varies */},
};

// Explicit formats of STRING and PRINT: each output is the one GDL prints for the same lines.
const Case kFormats[] = {
    {"IntegerDigitsZerosAndUsualWidths",
     "print, string(42, format='(I5.5)') + '|' + string(42, format='(I05)') + '|' + string(-42, "
     "format='(I05)') + '|' + string(-42, format='(I5.3)') + '|' + string(-42, format='(I5.5)') + "
     "'|' + string(0, format='(I5.0)')\n"
     "print, string(42, format='(I.3)') + '|' + string(-5, format='(I0.3)') + '|' + string(42L, "
     "format='(I010)') + '|' + string(3.7, format='(I05)') + '|' + string(-42, format='(I08.6)')\n"
     "print, string(42b, format='(I)') + string(65535U, format='(I)') + string(42L, format='(I)') "
     "+ '|' + string(18446744073709551615ULL, format='(I)')",
     "00042|00042|-0042| -042|*****|    0\n    042|-005|0000000042|00003| -000042\n     42  65535  "
     "        42|  18446744073709551615\n"},
    {"RealsZeroPaddedAndTextCutToItsWidth",
     "print, string(1.5, format='(F05.1)') + '|' + string(-1.5, format='(F07.2)') + '|' + "
     "string(1.5, format='(E010.2)') + '|' + string('ab', format='(A05)') + '|' + string(3, "
     "format='(A)') + '|' + string(3, format='(A3)') + '|' + string('abc', format='(A0)') + '|'",
     "001.5|-001.50|001.50E+00|   ab|       3|   |abc|\n"},
    {"RecordsEndAtTheFirstCodeWithoutAValue",
     "print, string(5, format='(I2, \" done\")') + '|' + string(5, format='(I2, \" and \", I2, \" "
     "done\")') + '|' + string(5, format='(I2, 3X)') + '|' + string(5, format='(\"it''s\", I2)')\n"
     "print, string(5, 6, 7, format='(I2, \" x\")')\n"
     "print, string(5, 6, format='(I2, 3X)')",
     " 5 done| 5 and | 5|it's 5\n 5 x  6 x  7 x\n 5     6\n"},
    {"PrintWithAFormatWritesOneLinePerRecord",
     "print, 42, 7, format='(I5.5, I05)'\n"
     "print, [1, 2, 3], format='(I3)'\n"
     "print, 'a', 3, format='(A, I3)'\n"
     "print, format='(\"hello\")'\n"
     "print, 5, 6, 7, format='(I2, \" x\")'",
     "0004200007\n  1\n  2\n  3\na  3\nhello\n 5 x\n 6 x\n 7 x\n"},
};
INSTANTIATE_TEST_SUITE_P(Formats, Runs, ::testing::ValuesIn(kFormats), RowName);

// A format the runner does not carry out is an error naming it, never a different text.
TEST_F(Script, UnsupportedFormatsAreErrors) {
  // Each format is something the runner does not carry out: other bases, repeat groups, record
  // breaks, missing widths or malformed text.
  for (const char *format :
       {"(O5)", "(Z5)", "(G10.3)", "(I-5)", "(I+5)", "(2(I3))", "(I3, /, I3)", "(F.2)", "(E.3)",
        "(F0)", "(A5.2)", "(I3", "I3", "(\"ab)", "(\"no code\")"}) {
    std::string out = Run(std::string("x = string(42, format='") + format + "')", 1);
    // rfind from position 0 only tests whether the output begins with the STRING format error.
    EXPECT_EQ(out.rfind("% STRING: Format", 0), 0u) << format << ": " << out;
  }
}

// Rows whose output ends in a value that varies: the fixed start is compared.
class RunsFrom : public Script, public ::testing::WithParamInterface<Case> {};
TEST_P(RunsFrom, AsIdlRunsIt) {
  std::string out = Run(GetParam().source);
  EXPECT_EQ(out.substr(0, strlen(GetParam().output)), GetParam().output) << out;
}
INSTANTIATE_TEST_SUITE_P(Builtins, RunsFrom, ::testing::ValuesIn(kBuiltins), RowName);

class Stops : public Script, public ::testing::WithParamInterface<Case> {};

// Every error stops the program with status 1 where IDL stops it; nothing after it runs.
TEST_P(Stops, WithTheMessageAndWhere) {
  EXPECT_EQ(Run(std::string(GetParam().source) + "\nprint, 'not reached'\n", 1), GetParam().output);
}

const Case kErrors[] = {
    {"CaseWithNoMatchAndNoElse", "x = 4\ncase x of\n  1: print, 'one'\nendcase",
     "% CASE statement found no matches.\n% Execution halted at: $MAIN$ line 2 of test.pro\n"
     "  case x of\n"},
    {"CaseOfAnArray", "case [1, 2] of\n  1: print, 'one'\nendcase",
     "% Expression must be a scalar in this context: <INT      Array[2]>.\n"
     "% Execution halted at: $MAIN$ line 1 of test.pro\n  case [1, 2] of\n"},
    {"CaseOfAnUndefinedVariable", "switch nothing of\n  1: print, 'one'\nendswitch",
     "% Variable is undefined: NOTHING.\n% Execution halted at: $MAIN$ line 1 of test.pro\n"
     "  switch nothing of\n"},

    {"FormatsNotSupportedStopInsteadOfPrintingOtherText",
     "print, string(42, format='(I5)')\nprint, 42, format='(O5)'",
     "   42\n% PRINT: Format code is not supported: O.\n% Execution halted at: $MAIN$ line 2 of "
     "test.pro\n  print, 42, format='(O5)'\n"},
    {"ErrorInsideNestedBlocksNamesItsOwnLine",
     "for i = 0, 1 do begin\n  if i eq 1 then begin\n    print, i\n    x = i + nothing\n  "
     "endif\nendfor",
     "       1\n% Variable is undefined: NOTHING.\n% Execution halted at: $MAIN$ line 4 of "
     "test.pro\n      x = i + nothing\n"},
    {"ErrorInsideARoutineNamesTheRoutine",
     "pro inner, x\n  y = x[5]\nend\nfunction outer, x\n  inner, x\n  return, 1\nend\nprint, "
     "'start'\nz = outer([1, 2])",
     "start\n% Attempt to subscript X with <INT      (       5)> is out of range.\n"
     "% Execution halted at: INNER line 2 of test.pro\n    y = x[5]\n"},
    {"TruthOfAnArray", "if [1, 2] then print, 'no'",
     "% Expression must be a scalar or 1 element array in this context: <INT      Array[2]>.\n"
     "% Execution halted at: $MAIN$ line 1 of test.pro\n  if [1, 2] then print, 'no'\n"},
    {"LogicalAndOfAnArray", "x = [1, 2] && 1",
     "% Expression must be a scalar or 1 element array in this context: <INT      Array[2]>.\n"
     "% Execution halted at: $MAIN$ line 1 of test.pro\n  x = [1, 2] && 1\n"},
    {"XorOfReals", "x = 3 xor 1.0",
     "% Operation illegal with FLOAT values.\n% Execution halted at: $MAIN$ line 1 of test.pro\n  "
     "x = 3 xor 1.0\n"},
    {"TooManyArguments", "pro one, a\nend\none, 1, 2",
     "% ONE: Incorrect number of arguments.\n% Execution halted at: $MAIN$ line 3 of test.pro\n  "
     "one, 1, 2\n"},
    {"UnknownKeywordOfARoutine", "pro one, a, size=size\nend\none, 1, /colour",
     "% Keyword COLOUR not allowed in call to: ONE\n% Execution halted at: $MAIN$ line 3 of "
     "test.pro\n  one, 1, /colour\n"},
    {"FunctionWithoutAValue", "function nothing_back\n  return\nend\nx = nothing_back()",
     "% NOTHING_BACK: Function did not return a value.\n% Execution halted at: $MAIN$ line 4 of "
     "test.pro\n  x = nothing_back()\n"},
    {"RunawayRecursion", "function deep, n\n  return, deep(n + 1)\nend\nx = deep(0)",
     "% Routine calls nest too deeply: DEEP.\n% Execution halted at: DEEP line 2 of test.pro\n    "
     "return, deep(n + 1)\n"},
    {"SyntaxErrorsAnywhereRunNothing",
     "print, 'runs?'\nfor i = 0, 1 do begin\n  x = 3 # 4\nendfor\ny = 1 | 2\nif 1 then begin\n  "
     "print, 1\nendfor\n",
     "  x = 3 # 4\n        ^\n% Syntax error.\n  At: test.pro, Line 3\n"
     "y = 1 | 2\n      ^\n% Syntax error.\n  At: test.pro, Line 5\n"
     "endfor\n^\n% Syntax error.\n  At: test.pro, Line 8\n"},
    {"RoutinesAfterTheMainProgram", "print, 1\npro late\nend",
     "pro late\n^\n% Routine definitions must come before the main program.\n  At: test.pro, Line "
     "2\n"},
    {"UnclosedBlock", "print, 1\nwhile 1 do begin\n  print, 2\n",
     "print, 'not reached'\n                    ^\n% Unexpected end of file: a block is not "
     "closed.\n  At: test.pro, Line 5\n"},
    {"ReservedWordsAreNotVariables", "for = 1\nx = then + 1",
     "for = 1\n    ^\n% Syntax error.\n  At: test.pro, Line 1\nx = then + 1\n    ^\n% Syntax "
     "error.\n  At: test.pro, Line 2\n"},
};
INSTANTIATE_TEST_SUITE_P(Errors, Stops, ::testing::ValuesIn(kErrors), RowName);

// Faults a hostile or careless program used to turn into memory errors or a crash.
TEST_F(Script, OperandsFreedByConversionAreNotReadForTheShape) {
  // Each integer operand is converted to FLOAT, and the result must keep the operand's shape, for
  // example Array[2, 3].
  EXPECT_EQ(
      Run("print, indgen(3) + 1.0\nx = indgen(2, 3) * 1.5\nhelp, x\nprint, 2.5 - bindgen(2, 2)"),
      "      1.00000      2.00000      3.00000\nX               FLOAT     = Array[2, 3]\n"
      "      2.50000      1.50000\n     0.500000    -0.500000\n");
}

TEST_F(Script, RangesWithHugeStepsSelectOnlyTheFirstElement) {
  // A step of 2^63-1 from 5 reaches past 9 at once, so only a[5] becomes 7. The negative step
  // likewise selects only a[9], and 2^62 selects only a[0].
  EXPECT_EQ(Run("a = indgen(10) & a[5:9:9223372036854775807] = 7 & print, a\n"
                "a[9:0:-9223372036854775807] = -1 & print, a[0:9:4611686018427387904], "
                "a[9:0:-9223372036854775807]"),
            "       0       1       2       3       4       7       6       7       8       9\n"
            "       0\n      -1\n");
}

TEST_F(Script, DeepNestingIsASyntaxErrorNotACrash) {
  // 14000 parentheses, 30000 minus signs, 5000 brackets and 20000 tildes each go beyond the
  // nesting bound, so each must stop with status 1 and the depth message.
  for (const std::string &deep : {"x = " + std::string(14000, '(') + "1" + std::string(14000, ')'),
                                  "x = " + std::string(30000, '-') + "1",
                                  "x = " + std::string(5000, '[') + "1" + std::string(5000, ']'),
                                  "x = " + std::string(20000, '~') + "1"}) {
    std::string out = Run(deep + "\nprint, 'not reached'", 1);
    EXPECT_NE(out.find("% Program code nests too deeply."), std::string::npos)
        << out.substr(out.size() - 200);
    EXPECT_EQ(out.find("not reached"), std::string::npos);
  }
  std::string blocks;
  // 3000 IF blocks opened and never closed still give the depth error, not an unclosed-block error
  // or a crash.
  for (int i = 0; i < 3000; ++i) blocks += "if 1 then begin\n";
  EXPECT_NE(Run(blocks, 1).find("% Program code nests too deeply."), std::string::npos);
  // Nesting within the bound still runs.
  EXPECT_EQ(Run("x = " + std::string(100, '(') + "1" + std::string(100, ')') + " & print, x"),
            "       1\n");
}

// Long shapes that do not nest: each runs or stops with its error, never overflows the stack
// (parsing, evaluating or freeing the tree). Built here, since they are 20 to 200 KB long.
std::string Repeated(const std::string &piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// status 0 means that output is compared whole; any other status means that output must only
// appear somewhere in what was printed.
struct LongShape {
  const char *name;
  std::string source;
  std::string output;  // the whole output when it runs; the message when it stops
  int status;
};

TEST_F(Script, LongChainsRunOrStopWithTheirErrorNeverCrash) {
  // A routine that calls itself, each call nesting its call in code as deep as the syntax allows:
  // the depth of the calls times that of the code is bounded by the stack the run may use.
  std::string nestedCall = "f(n - 1)";
  for (int i = 0; i < 250; ++i) nestedCall = "1 && 1 and 1 eq 1 + 1 * 1 ^ (" + nestedCall + ")";
  const LongShape shapes[] = {
      {"OperatorChain", "x = [1]" + Repeated("+1", 50000) + " & help, x",
       "X               INT       = Array[1]\n", 0},
      {"ScalarChainOnContinuationLines", "x = 0L $\n" + Repeated("+1 $\n", 50000) + "\nprint, x",
       "       50000\n", 0},
      {"LogicalChain", "print, 1" + Repeated(" && 1", 20000) + Repeated(" || 0", 20000), "   1\n",
       0},
      {"PowerChain", "print, 1" + Repeated("^2", 20000), "       1\n", 0},
      {"SubscriptChain", "a = [7]\nprint, a" + Repeated("[0]", 10000), "       7\n", 0},
      {"TagChain", "a = 1\nprint, a" + Repeated(".b", 20000),
       "% Expression must be a structure in this context: A.", 1},
      {"ChainCutBySyntaxError", "x = 1" + Repeated("+1", 50000) + " +", "% Syntax error.", 1},
      {"RecursionThroughNestedCode",
       "function f, n\n  if n le 0 then return, 0\n  return, " + nestedCall +
           "\nend\nprint, f(199)",
       "% Program code nests too deeply.\n% Execution halted at: F line 3 of test.pro", 1},
  };
  for (const LongShape &shape : shapes) {
    std::string out = Run(shape.source, shape.status);
    if (shape.status == 0) {
      EXPECT_EQ(out, shape.output) << shape.name;
    } else {
      // Only the first 200 characters are shown on failure, since these outputs can be long.
      EXPECT_NE(out.find(shape.output), std::string::npos)
          << shape.name << ": " << out.substr(0, 200);
    }
  }
}

TEST_F(Script, InterruptStopsALoopBetweenIterations) {
  // A second thread calls the static Interrupt after 200 ms; the loop never ends on its own.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kscript::Interpreter::Interrupt();
  });
  std::string out = Run("n = 0L\nwhile 1 do begin\n  n = n + 1\nendwhile\nprint, 'not reached'", 1);
  stopper.join();
  EXPECT_NE(out.find("% Interrupted at: $MAIN$\n% Execution halted at: $MAIN$ line"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("not reached"), std::string::npos);
  // N keeps its count, so the loop ran rounds before being stopped and variables survive the
  // interrupt.
  EXPECT_GT(interp_->Find("N")->value.l, 0);
}

// Text read as numbers: a module routine converting its argument through the host's API and the
// interpreter's own conversion functions give the same values and the same warnings.
IDL_VPTR HostDouble(int, IDL_VPTR *argv, char *) {
  IDL_VPTR out = IDL_Gettmp();
  out->type = IDL_TYP_DOUBLE;
  out->value.d = IDL_DoubleScalar(argv[0]);
  return out;
}
// Same as HostDouble but through IDL_LongScalar, wrapped in a LONG temporary.
IDL_VPTR HostLong(int, IDL_VPTR *argv, char *) { return IDL_GettmpLong(IDL_LongScalar(argv[0])); }

class Converts : public Script, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    Script::SetUp();
    // Each entry takes exactly one argument and has no flags and no keyword data.
    static IDL_SYSFUN_DEF2 functions[] = {
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(HostDouble), const_cast<char *>("HOST_DOUBLE"), 1, 1,
         0, nullptr},
        {reinterpret_cast<IDL_SYSRTN_GENERIC>(HostLong), const_cast<char *>("HOST_LONG"), 1, 1, 0,
         nullptr},
    };
    // The 1 registers the entries as functions and the 2 is their count. This runs after
    // Script::SetUp for each test.
    ASSERT_TRUE(IDL_SysRtnAdd(functions, 1, 2));
  }
};

// name: the text; output: what double() and long() print for it.
TEST_P(Converts, AlikeInTheHostAndTheInterpreter) {
  std::string text = GetParam().source;
  // The same text, once through the host's API and once through double() and long(); both outputs
  // must equal the row's output.
  std::string viaHost = Run("t = '" + text + "' & print, host_double(t) & print, host_long(t)");
  std::string viaScript = Run("t = '" + text + "' & print, double(t) & print, long(t)");
  EXPECT_EQ(viaHost, GetParam().output);
  EXPECT_EQ(viaScript, GetParam().output);
}

// 2147483648 wraps to -2147483648 as a LONG, and -1.9 truncates to -1. "0x1F" reads only the
// leading 0 and gives 0 with no warning. "1.5e" ignores the exponent without digits. Text with no
// number at all warns and gives 0.
const Case kTexts[] = {
    {"ExponentWithD", "1d2", "       100.00000\n         100\n"},
    {"ExponentWithEAndBlanks", " 1E2 ", "       100.00000\n         100\n"},
    {"SignsAndFractions", "-1.5D-1", "     -0.15000000\n           0\n"},
    {"PlusSign", "+3", "       3.0000000\n           3\n"},
    {"RealsAreTruncatedForIntegers", "-1.9", "      -1.9000000\n          -1\n"},
    {"TextAfterTheNumberIsIgnored", "12abc", "       12.000000\n          12\n"},
    {"TwoNumbersGiveTheFirst", "3 4", "       3.0000000\n           3\n"},
    {"ExponentWithoutDigitsIsText", "1.5e", "       1.5000000\n           1\n"},
    {"HexadecimalIsNotRead", "0x1F", "       0.0000000\n           0\n"},
    {"IntegersBeyondLongWrap", "2147483648", "   2.1474836e+09\n -2147483648\n"},
    {"EmptyTextIsZero", "", "       0.0000000\n           0\n"},
    {"Garbage", "abc",
     "% Type conversion error: Unable to convert given STRING to Double.\n       0.0000000\n"
     "% Type conversion error: Unable to convert given STRING to Long.\n           0\n"},
    {"BlanksOnly", "  ",
     "% Type conversion error: Unable to convert given STRING to Double.\n       0.0000000\n"
     "% Type conversion error: Unable to convert given STRING to Long.\n           0\n"},
    {"SignAlone", "-",
     "% Type conversion error: Unable to convert given STRING to Double.\n       0.0000000\n"
     "% Type conversion error: Unable to convert given STRING to Long.\n           0\n"},
    {"InfinityIsRealOnly", "-Inf",
     "            -Inf\n% Type conversion error: Unable to convert given STRING to Long.\n         "
     "  0\n"},
    {"NotANumber", "nan",
     "             NaN\n% Type conversion error: Unable to convert given STRING to Long.\n         "
     "  0\n"},
};
INSTANTIATE_TEST_SUITE_P(Texts, Converts, ::testing::ValuesIn(kTexts), RowName);

}  // namespace
