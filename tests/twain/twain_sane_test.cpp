// The project's own source manager over SANE, end to end (and one body run against both it and the
// scripted manager): the module finds it beside itself and
// scans SANE's `test` device, enabled through a private configuration folder (SANE_CONFIG_DIR) so
// that nothing on the machine is read or changed. Every image is compared with what SANE itself
// delivers for the same settings, read in this test with the same library.
#include <dlfcn.h>
#include <sane/sane.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "fake_script.h"
#include "support/module_test.h"

namespace {

namespace fs = std::filesystem;
using ktest::Kw;

struct Frame {
  SANE_Parameters params{};
  std::vector<uint8_t> bytes;  // rows as SANE delivers them
};

// One frame of the first device, read with libsane directly.
Frame ReadWithSane() {
  Frame f;
  SANE_Int version;
  EXPECT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
  SANE_Handle h = nullptr;
  EXPECT_EQ(sane_open("test:0", &h), SANE_STATUS_GOOD);
  if (!h) return f;
  EXPECT_EQ(sane_start(h), SANE_STATUS_GOOD);
  sane_get_parameters(h, &f.params);
  f.bytes.resize(static_cast<size_t>(f.params.bytes_per_line) * f.params.lines);
  size_t got = 0;
  SANE_Int n = 0;
  while (got < f.bytes.size() &&
         sane_read(h, f.bytes.data() + got, static_cast<SANE_Int>(f.bytes.size() - got), &n) ==
             SANE_STATUS_GOOD)
    got += static_cast<size_t>(n);
  EXPECT_EQ(got, f.bytes.size());
  sane_cancel(h);
  sane_close(h);
  sane_exit();
  return f;
}

// SANE's test device keeps a few bytes per scan in its reader thread, which it never frees. The
// device's library and our manager are kept loaded to the end of the process (opened here, never
// closed), so that leak reports name them, and the device's own leak is left out.
extern "C" const char *__lsan_default_suppressions() { return "leak:libsane-test\n"; }

void KeepLoaded() {
  static void *device = dlopen(KALDERS_SANE_TEST_BACKEND, RTLD_NOW | RTLD_LOCAL);
  static void *manager = dlopen(KALDERS_OWN_DSM, RTLD_NOW | RTLD_LOCAL);
  (void)device;
  (void)manager;
}

// The frame as the module should store it: rows reversed, bits as 0/1 bytes.
std::vector<double> Expected(const Frame &f) {
  std::vector<double> out;
  const int channels = f.params.format == SANE_FRAME_RGB ? 3 : 1;
  for (int r = f.params.lines - 1; r >= 0; --r) {
    const uint8_t *row = f.bytes.data() + static_cast<size_t>(r) * f.params.bytes_per_line;
    for (int j = 0; j < f.params.pixels_per_line * channels; ++j)
      out.push_back(f.params.depth == 1 ? (row[j / 8] >> (7 - j % 8)) & 1 : row[j]);
  }
  return out;
}

class TwainSane : public ktest::ModuleTest {
 protected:
  void SetUp() override {
    KeepLoaded();
    // The manager beside the module is the one found when nothing else is configured.
    unsetenv("KALDERS_TWAIN_DSM");
    unsetenv("KALDERS_SANE_DEVICE");
    if (LibraryResolves("libtwaindsm.so.2") || LibraryResolves("libtwaindsm.so"))
      GTEST_SKIP() << "a system source manager is installed and would be used first";
    config_ = fs::temp_directory_path() / ("kalders_sane_" + std::to_string(getpid()));
    fs::create_directories(config_);
    setenv("SANE_CONFIG_DIR", config_.c_str(), 1);
    Configure("mode Gray\ndepth 8\n");
    ModuleTest::SetUp();
  }
  void TearDown() override {
    if (!config_.empty()) {
      ModuleTest::TearDown();
      fs::remove_all(config_);
    }
  }
  static bool LibraryResolves(const char *name) {
    void *h = dlopen(name, RTLD_LAZY);
    if (h) dlclose(h);
    return h != nullptr;
  }
  // The test device with the given settings; a small deterministic picture at 75 dpi.
  void Configure(const std::string &settings, bool withDevice = true) {
    std::ofstream(config_ / "dll.conf") << (withDevice ? "test\n" : "");
    std::ofstream(config_ / "test.conf")
        << "number_of_devices 1\nresolution 75\ntest-picture \"Color pattern\"\n"
           "br_x 20.0\nbr_y 12.0\n"
        << settings;
  }
  int Acquire() {
    image_ = Named("image");
    info_ = Named("info");
    for (auto &p : planes_) p = Named("plane");
    return CallLong("TWAIN_ACQUIRE", {image_, info_, planes_[0], planes_[1], planes_[2]},
                    {Kw("HIDE_GUI", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1))});
  }
  template <typename T>
  T Tag(const std::string &name, int index = 0) {
    for (const khost::TagInfo &t : khost::TagsOf(info_->value.s.sdef))
      if (t.name == name) {
        T v;
        std::memcpy(&v, info_->value.s.arr->data + t.offset + index * sizeof(T), sizeof v);
        return v;
      }
    ADD_FAILURE() << name;
    return T();
  }
  fs::path config_;
  IDL_VPTR image_ = nullptr, info_ = nullptr, planes_[3] = {};
};

struct Mode {
  const char *label;
  const char *settings;
  int channels;
  std::vector<double> palette0;  // first entries of the red plane; empty: no palette
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.label; }

class TwainSaneModes : public TwainSane, public ::testing::WithParamInterface<Mode> {};

TEST_P(TwainSaneModes, AcquireEqualsWhatSaneDelivers) {
  const Mode &m = GetParam();
  Configure(m.settings);
  EXPECT_EQ(CallLong("TWAIN_PRESENT", {}), 1);
  ASSERT_EQ(Acquire(), 0);
  const Frame f = ReadWithSane();
  ASSERT_GT(f.params.lines, 0);
  std::vector<IDL_MEMINT> dims;
  if (m.channels != 1) dims.push_back(m.channels);
  dims.push_back(f.params.pixels_per_line);
  dims.push_back(f.params.lines);
  EXPECT_EQ(khost::DimsOf(image_), dims);
  EXPECT_EQ(khost::ValuesAsDouble(image_), Expected(f));
  EXPECT_EQ(Tag<IDL_LONG>("CHANNELS"), m.channels);
  EXPECT_EQ(Tag<IDL_LONG>("DIMENSIONS", 0), f.params.pixels_per_line);
  EXPECT_EQ(Tag<IDL_LONG>("DIMENSIONS", 1), f.params.lines);
  EXPECT_FLOAT_EQ(Tag<float>("DPI", 0), 75.0f);
  EXPECT_FLOAT_EQ(Tag<float>("DPI", 1), 75.0f);
  EXPECT_EQ(Tag<IDL_INT>("HAS_PALETTE"), m.palette0.empty() ? 0 : 1);
  if (!m.palette0.empty()) {
    std::vector<double> red = khost::ValuesAsDouble(planes_[0]);
    red.resize(m.palette0.size());
    EXPECT_EQ(red, m.palette0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Test, TwainSaneModes,
    ::testing::Values(Mode{"Grey", "mode Gray\ndepth 8\n", 1, {0, 1, 2}},
                      Mode{"Colour", "mode Color\ndepth 8\n", 3, {}},
                      // SANE's lineart has a set bit for black: entry 0 is white.
                      Mode{"Lineart", "mode Gray\ndepth 1\ntest-picture \"Grid\"\n", 1, {255, 0}}),
    [](const ::testing::TestParamInfo<Mode> &row) { return row.param.label; });

TEST_F(TwainSane, OpenThreeGrabsClose) {
  const Frame f = ReadWithSane();
  ASSERT_EQ(CallLong("TWAIN_OPEN", {}), 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    IDL_VPTR image = Named("image"), info = Named("info");
    ASSERT_EQ(CallLong("TWAIN_GRAB", {image, info}), 0);
    EXPECT_EQ(khost::ValuesAsDouble(image), Expected(f));
  }
  EXPECT_EQ(CallLong("TWAIN_CLOSE", {}), 0);
}

TEST_F(TwainSane, SelectChoosesTheDevice) {
  EXPECT_EQ(CallLong("TWAIN_SELECT", {}), 0);
  setenv("KALDERS_SANE_DEVICE", "test:9", 1);  // no such device
  EXPECT_EQ(CallLong("TWAIN_SELECT", {}), -1);
  EXPECT_EQ(Acquire(), -3);
  setenv("KALDERS_SANE_DEVICE", "test:0", 1);
  EXPECT_EQ(Acquire(), 0);
}

TEST_F(TwainSane, NoDeviceGivesTheFailureCodes) {
  Configure("", false);
  EXPECT_EQ(CallLong("TWAIN_PRESENT", {}), 1);  // the manager itself is there
  EXPECT_EQ(CallLong("TWAIN_SELECT", {}), -1);
  EXPECT_EQ(CallLong("TWAIN_OPEN", {}), -3);
  EXPECT_EQ(Acquire(), -3);
}

// The device cancels the scan while it is being read: no image, the session closed.
TEST_F(TwainSane, CancelledScanGivesNoImage) {
  Configure(
      "mode Gray\ndepth 8\nenable-test-options true\nread-status-code \"SANE_STATUS_CANCELLED\"\n");
  EXPECT_EQ(Acquire(), -1);
  Configure("mode Gray\ndepth 8\n");
  EXPECT_EQ(Acquire(), 0);
}

// 16-bit frames are reported as such, and the module refuses them with its message.
TEST_F(TwainSane, SixteenBitFramesAreRefused) {
  Configure("mode Gray\ndepth 16\n");
  image_ = Named("image");
  info_ = Named("info");
  khost::CallResult r = Call("TWAIN_ACQUIRE", {image_, info_});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Non 1 or 8 bits/channel bitmap formats not supported."),
            std::string::npos)
      << r.error;
}

/* ---- One body, two managers ----------------------------------------------------------------- */

// The scripted manager (its script written by the test) and the project's own manager over SANE's
// test device: the same routine sequence must give the same results through either, each image
// equal to what the manager's source holds.
enum class Manager { kScripted, kOwnOverSane };

class TwainManagers : public ktest::ModuleTest, public ::testing::WithParamInterface<Manager> {
 protected:
  void SetUp() override {
    if (GetParam() == Manager::kScripted) {
      fake_ = twaintest::OpenFake(&fakeHandle_);
      ASSERT_NE(fake_, nullptr) << dlerror();
      // A grey picture of 6 x 5 whose byte at (row, column) is row * 16 + column.
      const int width = 6, height = 5;
      const size_t rowBytes = twaintest::RowBytes(width, 8);
      fakedsm::Image image{twaintest::Info(width, height, 1, 8, kalders::twain::TWPT_GRAY), {}};
      image.rows = twaintest::Rows(
          height, rowBytes, [](int r, size_t b) { return static_cast<uint8_t>(r * 16 + b); });
      fake_->images = {image};
      fake_->onEnable = {kalders::twain::MSG_XFERREADY};
      frame_.params.format = SANE_FRAME_GRAY;
      frame_.params.depth = 8;
      frame_.params.pixels_per_line = width;
      frame_.params.lines = height;
      frame_.params.bytes_per_line = static_cast<SANE_Int>(rowBytes);
      frame_.bytes = image.rows;
      dpi_[0] = 300.0f;  // the script's resolution, in inches
      dpi_[1] = 150.5f;
    } else {
      KeepLoaded();
      unsetenv("KALDERS_TWAIN_DSM");
      unsetenv("KALDERS_SANE_DEVICE");
      void *system = dlopen("libtwaindsm.so.2", RTLD_LAZY);
      if (!system) system = dlopen("libtwaindsm.so", RTLD_LAZY);
      if (system) {
        dlclose(system);
        GTEST_SKIP() << "a system source manager is installed and would be used first";
      }
      // The folder TwainSane uses: libsane takes SANE_CONFIG_DIR once per process, at its first
      // start, so every fixture of this program configures the same folder.
      config_ = fs::temp_directory_path() / ("kalders_sane_" + std::to_string(getpid()));
      fs::create_directories(config_);
      setenv("SANE_CONFIG_DIR", config_.c_str(), 1);
      std::ofstream(config_ / "dll.conf") << "test\n";
      std::ofstream(config_ / "test.conf")
          << "number_of_devices 1\nresolution 75\ntest-picture \"Color pattern\"\n"
             "br_x 20.0\nbr_y 12.0\nmode Gray\ndepth 8\n";
      frame_ = ReadWithSane();
      dpi_[0] = dpi_[1] = 75.0f;
    }
    ModuleTest::SetUp();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    ModuleTest::TearDown();
    if (!config_.empty()) fs::remove_all(config_);
    if (fakeHandle_) dlclose(fakeHandle_);
  }
  // The image and ImageInfo of the last TWAIN_ACQUIRE or TWAIN_GRAB equal the source's frame.
  void ExpectTheFrame(IDL_VPTR image, IDL_VPTR info) {
    EXPECT_EQ(khost::DimsOf(image),
              (std::vector<IDL_MEMINT>{frame_.params.pixels_per_line, frame_.params.lines}));
    EXPECT_EQ(khost::ValuesAsDouble(image), Expected(frame_));
    for (const khost::TagInfo &t : khost::TagsOf(info->value.s.sdef)) {
      const UCHAR *at = info->value.s.arr->data + t.offset;
      if (t.name == "CHANNELS") EXPECT_EQ(*reinterpret_cast<const IDL_LONG *>(at), 1);
      if (t.name == "HAS_PALETTE") EXPECT_EQ(*reinterpret_cast<const IDL_INT *>(at), 1);
      if (t.name == "DPI") {
        EXPECT_FLOAT_EQ(reinterpret_cast<const float *>(at)[0], dpi_[0]);
        EXPECT_FLOAT_EQ(reinterpret_cast<const float *>(at)[1], dpi_[1]);
      }
    }
  }

  fakedsm::Fake *fake_ = nullptr;
  void *fakeHandle_ = nullptr;
  fs::path config_;
  Frame frame_;
  float dpi_[2] = {};
};

TEST_P(TwainManagers, PresentAcquireAndASessionOfGrabs) {
  EXPECT_EQ(CallLong("TWAIN_PRESENT", {}), 1);
  IDL_VPTR image = Named("image"), info = Named("info"), red = Named("red");
  ASSERT_EQ(CallLong("TWAIN_ACQUIRE", {image, info, red},
                     {Kw("HIDE_GUI", khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 1))}),
            0);
  ExpectTheFrame(image, info);
  EXPECT_EQ(khost::ValuesAsDouble(red).size(), 256u);  // the grey ramp
  // Only a session gives images to TWAIN_GRAB, and only one session is open at a time.
  EXPECT_EQ(CallLong("TWAIN_GRAB", {Named("image"), Named("info")}), -10);
  ASSERT_EQ(CallLong("TWAIN_OPEN", {}), 0);
  EXPECT_EQ(CallLong("TWAIN_OPEN", {}), -10);
  EXPECT_EQ(CallLong("TWAIN_SELECT", {}), -10);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    image = Named("image");
    info = Named("info");
    ASSERT_EQ(CallLong("TWAIN_GRAB", {image, info}), 0);
    ExpectTheFrame(image, info);
  }
  EXPECT_EQ(CallLong("TWAIN_CLOSE", {}), 0);
  EXPECT_EQ(CallLong("TWAIN_CLOSE", {}), -10);
  EXPECT_EQ(CallLong("TWAIN_LIST", {khost::Scalar<IDL_LONG>(IDL_TYP_LONG, 0)}), -1);
}

INSTANTIATE_TEST_SUITE_P(Managers, TwainManagers,
                         ::testing::Values(Manager::kScripted, Manager::kOwnOverSane),
                         [](const ::testing::TestParamInfo<Manager> &row) {
                           return row.param == Manager::kScripted ? "Scripted" : "OwnOverSane";
                         });

}  // namespace
