// Test fixture: the real module loaded into the embedded host, one fresh load per test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalders_host/host.h"

namespace ktest {

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Loads the module with the strict keyword check on.
  // Releases the results the fixture handed out, checks that no call leaked a temporary or host
  // memory and that no call aborted with its keyword processing open, and shuts the host down
  // (exit handlers run).
  void TearDown() override;

  // Calls a function or procedure. The result (if any) stays owned by the fixture.
  khost::CallResult Call(const std::string &name, const std::vector<IDL_VPTR> &args,
                         const std::vector<khost::Keyword> &keywords = {});
  khost::CallResult CallPro(const std::string &name, const std::vector<IDL_VPTR> &args,
                            const std::vector<khost::Keyword> &keywords = {});
  // A function's result as a 32-bit integer; fails the test when the call aborts.
  int CallLong(const std::string &name, const std::vector<IDL_VPTR> &args,
               const std::vector<khost::Keyword> &keywords = {});

  // A named variable, freed when the test ends.
  IDL_VPTR Named(const std::string &name) { return khost::NewNamed(name); }
  // A temporary that the fixture frees when the test ends (for values not passed to a call).
  IDL_VPTR Keep(IDL_VPTR temp);
  // Output printed since the last call of Output().
  std::string Output() { return khost::TakeOutput(); }

  // Set before SetUp (in the test's constructor) to skip the leak check.
  bool checkLeaks_ = true;

 private:
  std::vector<IDL_VPTR> owned_;
  int64_t tempsAtStart_ = 0;
};

// /NAME as IDL code writes it: the keyword with the integer 1.
khost::Keyword Flag(const std::string &name);
// NAME=value.
khost::Keyword Kw(const std::string &name, IDL_VPTR value);

}  // namespace ktest
