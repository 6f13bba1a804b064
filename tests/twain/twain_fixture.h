// Scanner tests: the real module in the embedded host, with the scripted source manager (fake_dsm)
// loaded by the module through KALDERS_TWAIN_DSM. The test opens the same library to write the
// script and read the log.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_script.h"
#include "support/module_test.h"

namespace twaintest {

inline bool Undefined(IDL_VPTR v) { return v->type == IDL_TYP_UNDEF; }

class TwainTest : public ktest::ModuleTest {
 protected:
  void SetUp() override {
    fake_ = OpenFake(&handle_);
    ASSERT_NE(fake_, nullptr) << dlerror();
    ModuleTest::SetUp();
  }
  void TearDown() override {
    ModuleTest::TearDown();
    if (handle_) dlclose(handle_);
  }
  // A grey image of the given size whose byte at (row, column) is row * 16 + column.
  void AddGrey(int width, int height) {
    fakedsm::Image image{Info(width, height, 1, 8, TWPT_GRAY), {}};
    image.rows = Rows(height, RowBytes(width, 8),
                      [](int r, size_t b) { return static_cast<uint8_t>(r * 16 + b); });
    fake_->images.push_back(image);
  }

  fakedsm::Fake *fake_ = nullptr;
  void *handle_ = nullptr;
};

}  // namespace twaintest
