// The interpreter in-process against the real module, and the (name, source, expected output)
// rows its table tests are made of.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "interpreter.h"
#include "support/module_test.h"

namespace ktest {

class Script : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    interp_ = std::make_unique<kscript::Interpreter>([this](const std::string &t) { out_ += t; });
  }
  // The interpreter goes first: the fixture then checks that no temporary was left behind.
  void TearDown() override {
    interp_.reset();
    ModuleTest::TearDown();
  }
  std::string Run(const std::string &source, int expectStatus = 0) {
    out_.clear();
    EXPECT_EQ(interp_->RunSource(source, "test.pro"), expectStatus) << out_;
    return out_;
  }

  std::unique_ptr<kscript::Interpreter> interp_;
  std::string out_;
};

struct Case {
  const char *name;
  const char *source;
  const char *output;
};

inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

}  // namespace ktest
