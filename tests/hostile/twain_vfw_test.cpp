// The scanner routines (with no source manager to be found: every argument check comes before the
// manager is looked for) and the video routines (on the in-memory device library) with arguments
// they cannot use.
#include <linux/videodev2.h>
#include <stdlib.h>

#include "fake_video_driver.h"
#include "hostile.h"

namespace {

using namespace hostile;
using khost::Keyword;

class HostileTwain : public HostileTest {
 protected:
  void SetUp() override {
    // The variable is set before the base SetUp and removed after the base TearDown, so it holds
    // for all the base fixture does.
    setenv("KALDERS_TWAIN_DSM", "/nonexistent/libno_manager.so", 1);
    HostileTest::SetUp();
  }
  void TearDown() override {
    HostileTest::TearDown();
    unsetenv("KALDERS_TWAIN_DSM");
  }
};

TEST_F(HostileTwain, ArgumentChecks) {
  // The two routines share one table. With no manager found, TWAIN_ACQUIRE gives -5 and TWAIN_GRAB
  // gives -10.
  for (const char *routine : {"TWAIN_ACQUIRE", "TWAIN_GRAB"}) {
    const bool acquire = std::string(routine) == "TWAIN_ACQUIRE";
    const std::string named =
        std::string(routine) + ": Expression must be named variable in this context: ";
    std::vector<Case> cases = {
        {"a constant image",
         [&] {
           return CallArgs{{Constant(L(0)), Out()}};
         },
         AbortsWith(named)},
        {"an expression as info",
         [&] {
           return CallArgs{{Out(), L(0)}};
         },
         AbortsWith(named)},
        {"a constant blue plane",
         [&] {
           // The fifth argument is the blue plane. A constant there aborts as the image and info
           // outputs do.
           return CallArgs{{Out(), Out(), Out(), Out(), Constant(Longs({1}))}};
         },
         AbortsWith(named)},
        {"three outputs",
         [&] {
           // Three named outputs pass the checks and reach the manager lookup, so the call returns
           // that routine's failure code.
           return CallArgs{{Out(), Out(), Out()}};
         },
         Returns(acquire ? -5 : -10)},
    };
    // Only TWAIN_ACQUIRE is given a HIDE_GUI case.
    if (acquire)
      cases.push_back(
          {"a structure HIDE_GUI",
           [&] {
             return CallArgs{{Out(), Out()}, {{"HIDE_GUI", Record()}}};
           },
           AbortsWith("TWAIN_ACQUIRE: Expression must be a scalar in this context: <STRUCT")});
    RunTable(routine, cases, [&] {
      IDL_VPTR image = Out();
      EXPECT_EQ(CallLong(routine, {image, Out()}), acquire ? -5 : -10);
      // The failed call leaves the image output undefined.
      EXPECT_EQ(image->type, IDL_TYP_UNDEF);
    });
  }
  std::vector<Case> list = {
      {"an undefined variable", [&] { return CallArgs{{Undefined()}}; }, Returns(-1)},
      {"a structure", [&] { return CallArgs{{Record()}}; }, Returns(-1)},
  };
  // TWAIN_LIST answers -1 for every argument here, undefined and structure included, and never
  // aborts.
  RunTable("TWAIN_LIST", list, [&] { EXPECT_EQ(CallLong("TWAIN_LIST", {L(0)}), -1); });
  EXPECT_EQ(CallLong("TWAIN_PRESENT", {}), 0);
  // Open and close give the same -5 and -10 codes as acquire and grab.
  EXPECT_EQ(CallLong("TWAIN_OPEN", {}), -5);
  EXPECT_EQ(CallLong("TWAIN_CLOSE", {}), -10);
}

class HostileVfw : public HostileTest {
 protected:
  void SetUp() override {
    setenv("KALDERS_VFW_DEVICES", FAKE_VIDEO_LIBRARY, 1);
    // The fake library is reset, so only the camera added below is present, as device 0.
    fake_video_reset();
    FakeVideoDevice camera = {"Test Camera", "fakecam", 1u << 16, V4L2_PIX_FMT_YUYV, 4, 2, 8,
                              true,          true};
    fake_video_add(0, &camera);
    const std::vector<uint8_t> frame(16, 128);
    // A 4 by 2 YUYV frame takes 2 bytes per pixel, so 16 bytes fill it.
    fake_video_set_frame(0, frame.data(), frame.size());
    HostileTest::SetUp();
  }
  void TearDown() override {
    HostileTest::TearDown();
    unsetenv("KALDERS_VFW_DEVICES");
  }
  // These index cases are shared by VFW_CONNECT and VFW_DIALOG. Out-of-range numbers return -1,
  // while wrong kinds abort.
  static std::vector<Case> IndexCases(const std::string &routine) {
    return {
        {"an array", [] { return CallArgs{{Longs({0})}}; },
         AbortsWith(routine + ": Expression must be a scalar in this context: ")},
        {"a structure", [] { return CallArgs{{Record()}}; },
         AbortsWith(routine + ": Struct expression not allowed in this context: ")},
        {"an object", [] { return CallArgs{{Object()}}; },
         AbortsWith(routine + ": Object reference not allowed in this context: ")},
        {"-1", [] { return CallArgs{{L(-1)}}; }, Returns(-1)},
        {"1e20", [] { return CallArgs{{D(1e20)}}; }, Returns(-1)},
    };
  }
};

TEST_F(HostileVfw, ArgumentChecks) {
  std::vector<Case> connect = IndexCases("VFW_CONNECT");
  connect.push_back({"an undefined index", [&] { return CallArgs{{Undefined()}}; },
                     AbortsWith("VFW_CONNECT: Variable is undefined: UNDEFINED_")});
  // Index 10 and index 9 both return -1.
  connect.push_back({"index 10", [] { return CallArgs{{L(10)}}; }, Returns(-1)});
  connect.push_back({"a missing driver", [] { return CallArgs{{L(9)}}; }, Returns(-1)});
  RunTable("VFW_CONNECT", connect, [&] { EXPECT_EQ(CallLong("VFW_CONNECT", {L(0)}), 0); });

  std::vector<Case> dialog = IndexCases("VFW_DIALOG");
  dialog.push_back({"an undefined number", [&] { return CallArgs{{Undefined()}}; },
                    AbortsWith("VFW_DIALOG: Variable is undefined: UNDEFINED_")});
  // VFW_DIALOG returns -1 even for the one camera present.
  RunTable("VFW_DIALOG", dialog, [&] { EXPECT_EQ(CallLong("VFW_DIALOG", {L(0)}), -1); });

  const std::string named = ": Expression must be named variable in this context: ";
  std::vector<Case> grab = {
      {"a constant image",
       [&] {
         return CallArgs{{Constant(L(0)), Out()}};
       },
       AbortsWith("VFW_GRAB" + named)},
      {"an expression as info",
       [&] {
         return CallArgs{{Out(), L(0)}};
       },
       AbortsWith("VFW_GRAB" + named)},
      {"a constant red plane",
       [&] {
         return CallArgs{{Out(), Out(), Constant(L(1))}};
       },
       AbortsWith("VFW_GRAB" + named)},
      {"one variable for every output",
       [&] {
         // One variable given for all five outputs is accepted, and the call returns 0.
         IDL_VPTR o = Out();
         return CallArgs{{o, o, o, o, o}};
       },
       Returns(0)},
  };
  RunTable("VFW_GRAB", grab, [&] {
    IDL_VPTR image = Out();
    EXPECT_EQ(CallLong("VFW_GRAB", {image, Out(), Out(), Out(), Out()}), 0);
    // The image is 3 by 4 by 2: three channels over the 4 by 2 frame.
    EXPECT_EQ(khost::DimsOf(image), (std::vector<IDL_MEMINT>{3, 4, 2}));
  });

  // The test device opens once at a time: the connection goes before the list.
  EXPECT_EQ(CallLong("VFW_CONNECT", {}), 0);
  std::vector<Case> list = {
      {"a constant names",
       [&] {
         return CallArgs{{Constant(Strings({"a"})), Out()}};
       },
       AbortsWith("VFW_LIST" + named)},
      {"an expression as versions",
       [&] {
         return CallArgs{{Out(), S("")}};
       },
       AbortsWith("VFW_LIST" + named)},
      {"one variable for both lists",
       [&] {
         IDL_VPTR o = Out();
         return CallArgs{{o, o}};
       },
       Returns(1)},
  };
  // With one device registered, VFW_LIST returns 1.
  RunTable("VFW_LIST", list, [&] { EXPECT_EQ(CallLong("VFW_LIST", {Out(), Out()}), 1); });
}

}  // namespace
