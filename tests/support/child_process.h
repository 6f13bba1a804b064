// Children for tests: a body run in a forked copy of the test process (optionally with its address
// space capped, so that an allocation failure can be provoked without limiting the test itself),
// and a program run to completion.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ktest {

// Exit status of a child whose address-space cap could not be set.
constexpr int kChildNoCap = 125;

// Runs body in a forked child and returns its exit status: body's return value, or -1 when the
// child did not exit normally (or could not be made). The child ends with _exit, so nothing of the
// test framework runs twice. With capBytes > 0 the child's address space is first capped at what
// it already uses plus capBytes (the status is kChildNoCap when that fails).
int RunInChild(const std::function<int()> &body, int64_t capBytes = 0);

// Runs a program (found through PATH) with the arguments, its standard output going to outPath
// when that is not empty. Returns its exit status, 127 when it cannot be started, or -1 when it
// did not exit normally.
int RunProgram(const std::vector<std::string> &argv, const std::string &outPath = "");

}  // namespace ktest
