// The seven scanner routines through the real module and the scripted manager: result codes, the
// exact requests each routine makes, and what a session leaves behind.
#include <cstring>

#include "twain_fixture.h"

namespace {

using namespace twaintest;
using ktest::Kw;
using Names = std::vector<std::string>;

class TwainRoutines : public TwainTest {
 protected:
  IDL_VPTR L(int v) { return khost::Scalar<IDL_LONG>(IDL_TYP_LONG, v); }
  // TWAIN_ACQUIRE(image, info, /HIDE_GUI) with fresh named outputs.
  int Acquire() {
    image_ = Named("image");
    info_ = Named("info");
    return CallLong("TWAIN_ACQUIRE", {image_, info_}, {Kw("HIDE_GUI", L(1))});
  }
  int Grab() {
    image_ = Named("image");
    info_ = Named("info");
    return CallLong("TWAIN_GRAB", {image_, info_});
  }
  void Answer(TW_UINT16 dat, TW_UINT16 msg, TW_UINT16 rc, int occurrence = 0,
              TW_UINT16 condition = TWCC_BUMMER) {
    fake_->answers.push_back({dat, msg, occurrence, rc, condition});
  }

  IDL_VPTR image_ = nullptr;
  IDL_VPTR info_ = nullptr;
};

// The requests of a whole acquisition of one grey image, in order. The last strip's answer
// (transfer done) is not a success, so the status is fetched after it.
const Names kAcquireGrey = {
    "PARENT/OPENDSM",       "IDENTITY/OPENDS",         "CALLBACK/REGISTER_CALLBACK",
    "CAPABILITY/SET",       "USERINTERFACE/ENABLEDS",  "IMAGEINFO/GET",
    "SETUPMEMXFER/GET",     "CAPABILITY/GETCURRENT",   "SETUPMEMXFER/GET",
    "IMAGEMEMXFER/GET",     "IMAGEMEMXFER/GET",        "STATUS/GET",
    "PENDINGXFERS/ENDXFER", "USERINTERFACE/DISABLEDS", "IDENTITY/CLOSEDS",
    "PARENT/CLOSEDSM"};

TEST_F(TwainRoutines, AcquireMakesTheWholeSequenceAndClosesTheSession) {
  AddGrey(6, 5);  // rows of 8 bytes: 40 bytes in strips of 32
  fake_->preferred = 32;
  fake_->onEnable = {MSG_XFERREADY};
  ASSERT_EQ(Acquire(), 0);
  EXPECT_EQ(fake_->Names(), kAcquireGrey);

  // Every request goes out under the Id the manager assigned, to the source after it opened.
  for (size_t i = 1; i < fake_->log.size(); ++i) EXPECT_EQ(fake_->log[i].originId, 1234u) << i;
  EXPECT_FALSE(fake_->log[1].toSource);  // MSG_OPENDS goes to the manager
  EXPECT_TRUE(fake_->log[2].toSource);
  // The default source was asked for: no Id, no product name.
  EXPECT_EQ(+fake_->openRequest.Id, 0u);
  EXPECT_STREQ(fake_->openRequest.ProductName, "");
  // Memory transfers, as a 16-bit one-value; the source's interface hidden; its parent the window.
  EXPECT_EQ(fake_->setCapability.Cap, ICAP_XFERMECH);
  EXPECT_EQ(fake_->setCapability.ConType, TWON_ONEVALUE);
  EXPECT_EQ(fake_->setValue.ItemType, TWTY_UINT16);
  EXPECT_EQ(+fake_->setValue.Item, TWSX_MEMORY);
  EXPECT_EQ(fake_->enabled.ShowUI, 0);
  EXPECT_EQ(fake_->enabled.ModalUI, 0);
  EXPECT_NE(fake_->parent, nullptr);
  EXPECT_EQ(+fake_->enabled.hParent, fake_->parent);
  EXPECT_EQ(fake_->disabled.ShowUI, 0xFF);
  EXPECT_EQ(+fake_->disabled.hParent, fake_->parent);
  EXPECT_NE(fake_->callback, nullptr);

  EXPECT_EQ(khost::DimsOf(image_), (std::vector<IDL_MEMINT>{6, 5}));
  // The session is over: another acquisition may start.
  fake_->log.clear();
  EXPECT_EQ(Acquire(), 0);
}

TEST_F(TwainRoutines, AcquireShowsTheSourcesInterfaceUnlessHidden) {
  AddGrey(4, 1);
  fake_->onEnable = {MSG_XFERREADY};
  IDL_VPTR image = Named("image"), info = Named("info");
  ASSERT_EQ(CallLong("TWAIN_ACQUIRE", {image, info}), 0);
  EXPECT_EQ(fake_->enabled.ShowUI, 1);
  ASSERT_EQ(CallLong("TWAIN_ACQUIRE", {image, info}, {Kw("HIDE_GUI", L(0))}), 0);
  EXPECT_EQ(fake_->enabled.ShowUI, 1);
}

// The identity the module presents, byte by byte.
TEST_F(TwainRoutines, ApplicationIdentityBytes) {
  ASSERT_EQ(CallLong("TWAIN_PRESENT", {}), 1);
  unsigned char expected[156] = {};
  auto put16 = [&](int at, int v) {
    expected[at] = static_cast<unsigned char>(v);
    expected[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  put16(4, 1);   // MajorNum
  put16(6, 0);   // MinorNum
  put16(8, 13);  // Language
  put16(10, 1);  // Country
  std::memcpy(expected + 12, "ZORVANE 1.0.0.0  04/18/1999", 27);
  put16(46, 1);      // ProtocolMajor
  put16(48, 7);      // ProtocolMinor
  expected[50] = 3;  // SupportedGroups
  std::memcpy(expected + 54, "Anonymous", 9);
  std::memcpy(expected + 88, "IDL_KALDER DLM", 14);
  std::memcpy(expected + 122, "ZORVANE", 7);
  EXPECT_EQ(std::memcmp(&fake_->firstOrigin, expected, sizeof expected), 0);
}

TEST_F(TwainRoutines, PresentOpensAndClosesTheManager) {
  EXPECT_EQ(CallLong("TWAIN_PRESENT", {}), 1);
  EXPECT_EQ(fake_->Names(), (Names{"PARENT/OPENDSM", "PARENT/CLOSEDSM"}));

  // Inside a session: 1 without a request.
  ASSERT_EQ(CallLong("TWAIN_OPEN", {}), 0);
  fake_->log.clear();
  EXPECT_EQ(CallLong("TWAIN_PRESENT", {}), 1);
  EXPECT_TRUE(fake_->log.empty());
}

TEST_F(TwainRoutines, WithoutAManagerEveryRoutineSaysSo) {
  setenv("KALDERS_TWAIN_DSM", "/nonexistent/libnothing.so", 1);
  EXPECT_EQ(CallLong("TWAIN_PRESENT", {}), 0);
  EXPECT_EQ(CallLong("TWAIN_SELECT", {}), -1);
  EXPECT_EQ(CallLong("TWAIN_OPEN", {}), -5);
  EXPECT_EQ(Acquire(), -5);
  EXPECT_TRUE(fake_->log.empty());
}

TEST_F(TwainRoutines, ManagerWithoutEntryIsNoManager) {
  setenv("KALDERS_TWAIN_DSM", "libm.so.6", 1);  // resolves, but only as a path: not found
  EXPECT_EQ(CallLong("TWAIN_PRESENT", {}), 0);
}

TEST_F(TwainRoutines, SelectAsksForTheDefaultThenTheUsersChoice) {
  EXPECT_EQ(CallLong("TWAIN_SELECT", {}), 0);
  EXPECT_EQ(fake_->Names(), (Names{"PARENT/OPENDSM", "IDENTITY/GETDEFAULT", "IDENTITY/USERSELECT",
                                   "PARENT/CLOSEDSM"}));
  // Cancelled: -1, the status fetched, the manager closed all the same.
  fake_->log.clear();
  Answer(DAT_IDENTITY, MSG_USERSELECT, TWRC_CANCEL);
  EXPECT_EQ(CallLong("TWAIN_SELECT", {}), -1);
  EXPECT_EQ(fake_->Names(), (Names{"PARENT/OPENDSM", "IDENTITY/GETDEFAULT", "IDENTITY/USERSELECT",
                                   "STATUS/GET", "PARENT/CLOSEDSM"}));
  // Inside a session: -10.
  ASSERT_EQ(CallLong("TWAIN_OPEN", {}), 0);
  fake_->log.clear();
  EXPECT_EQ(CallLong("TWAIN_SELECT", {}), -10);
  EXPECT_TRUE(fake_->log.empty());
}

TEST_F(TwainRoutines, OpenGrabCloseSequence) {
  AddGrey(4, 2);  // sent again on every grab
  ASSERT_EQ(CallLong("TWAIN_OPEN", {}), 0);
  EXPECT_EQ(fake_->Names(),
            (Names{"PARENT/OPENDSM", "IDENTITY/OPENDS", "CALLBACK/REGISTER_CALLBACK",
                   "CAPABILITY/SET", "USERINTERFACE/ENABLEDS"}));
  EXPECT_EQ(fake_->enabled.ShowUI, 0);
  EXPECT_EQ(CallLong("TWAIN_OPEN", {}), -10);

  fake_->log.clear();
  ASSERT_EQ(Grab(), 0);  // requested at once, without a notification
  EXPECT_EQ(fake_->Names(),
            (Names{"IMAGEINFO/GET", "SETUPMEMXFER/GET", "CAPABILITY/GETCURRENT", "SETUPMEMXFER/GET",
                   "IMAGEMEMXFER/GET", "STATUS/GET", "PENDINGXFERS/ENDXFER"}));
  EXPECT_EQ(khost::DimsOf(image_), (std::vector<IDL_MEMINT>{4, 2}));
  ASSERT_EQ(Grab(), 0);
  EXPECT_EQ(Grab(), 0);
  EXPECT_EQ(fake_->sentImages, 3);

  fake_->log.clear();
  EXPECT_EQ(CallLong("TWAIN_CLOSE", {}), 0);
  EXPECT_EQ(fake_->Names(),
            (Names{"USERINTERFACE/DISABLEDS", "IDENTITY/CLOSEDS", "PARENT/CLOSEDSM"}));
  EXPECT_EQ(CallLong("TWAIN_CLOSE", {}), -10);
  EXPECT_EQ(Grab(), -10);
}

TEST_F(TwainRoutines, GrabWithoutAnImageKeepsTheSessionOpen) {
  Answer(DAT_IMAGEINFO, MSG_GET, TWRC_FAILURE);
  ASSERT_EQ(CallLong("TWAIN_OPEN", {}), 0);
  EXPECT_EQ(Grab(), -1);
  EXPECT_TRUE(Undefined(image_));
  EXPECT_EQ(CallLong("TWAIN_OPEN", {}), -10);  // still open
  EXPECT_EQ(CallLong("TWAIN_CLOSE", {}), 0);
}

// Each failing step of a session start: its code, and everything opened before closed again.
struct OpenFailure {
  const char *label;
  TW_UINT16 dat, msg, rc;
  int code;
  Names requests;
};

void PrintTo(const OpenFailure &f, std::ostream *os) { *os << f.label; }

class TwainOpenFailures : public TwainRoutines,
                          public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(TwainOpenFailures, CodeAndCloseDown) {
  const OpenFailure &f = GetParam();
  Answer(f.dat, f.msg, f.rc);
  for (const char *routine : {"TWAIN_OPEN", "TWAIN_ACQUIRE"}) {
    SCOPED_TRACE(routine);
    fake_->log.clear();
    EXPECT_EQ(std::string(routine) == "TWAIN_OPEN" ? CallLong(routine, {}) : Acquire(), f.code);
    EXPECT_EQ(fake_->Names(), f.requests);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TwainOpenFailures,
    ::testing::Values(
        OpenFailure{
            "Manager", DAT_PARENT, MSG_OPENDSM, TWRC_FAILURE, -5, {"PARENT/OPENDSM", "STATUS/GET"}},
        OpenFailure{"Source",
                    DAT_IDENTITY,
                    MSG_OPENDS,
                    TWRC_FAILURE,
                    -3,
                    {"PARENT/OPENDSM", "IDENTITY/OPENDS", "STATUS/GET", "PARENT/CLOSEDSM"}},
        OpenFailure{"MemoryTransfer",
                    DAT_CAPABILITY,
                    MSG_SET,
                    TWRC_FAILURE,
                    -2,
                    {"PARENT/OPENDSM", "IDENTITY/OPENDS", "CALLBACK/REGISTER_CALLBACK",
                     "CAPABILITY/SET", "STATUS/GET", "IDENTITY/CLOSEDS", "PARENT/CLOSEDSM"}},
        OpenFailure{
            "EnableCheckStatus",
            DAT_USERINTERFACE,
            MSG_ENABLEDS,
            TWRC_CHECKSTATUS,
            -4,
            {"PARENT/OPENDSM", "IDENTITY/OPENDS", "CALLBACK/REGISTER_CALLBACK", "CAPABILITY/SET",
             "USERINTERFACE/ENABLEDS", "STATUS/GET", "IDENTITY/CLOSEDS", "PARENT/CLOSEDSM"}}),
    [](const ::testing::TestParamInfo<OpenFailure> &row) { return row.param.label; });

// A manager that cannot register the callback still serves transfers requested directly.
TEST_F(TwainRoutines, CallbackRefusalDoesNotStopASession) {
  AddGrey(4, 1);
  Answer(DAT_CALLBACK, MSG_REGISTER_CALLBACK, TWRC_FAILURE);
  ASSERT_EQ(CallLong("TWAIN_OPEN", {}), 0);
  EXPECT_EQ(Grab(), 0);
  EXPECT_EQ(CallLong("TWAIN_CLOSE", {}), 0);
}

TEST_F(TwainRoutines, AcquireEndsWithoutAnImageWhenTheSourceAsksToClose) {
  AddGrey(4, 1);
  for (TW_UINT16 n : {MSG_CLOSEDSREQ, MSG_CLOSEDSOK}) {
    fake_->onEnable = {n};
    fake_->log.clear();
    EXPECT_EQ(Acquire(), -1);
    EXPECT_TRUE(Undefined(image_));
    EXPECT_EQ(fake_->Names().back(), "PARENT/CLOSEDSM");
  }
}

// A source that never announces anything: the user's interrupt ends the wait like the quit message.
TEST_F(TwainRoutines, InterruptEndsTheWait) {
  AddGrey(4, 1);
  khost::SetInterrupt(true);
  EXPECT_EQ(Acquire(), -1);
  EXPECT_EQ(fake_->Names().back(), "PARENT/CLOSEDSM");
  EXPECT_EQ(CallLong("TWAIN_OPEN", {}), 0);  // nothing left open
}

TEST_F(TwainRoutines, AcquireInsideASessionTouchesNothing) {
  ASSERT_EQ(CallLong("TWAIN_OPEN", {}), 0);
  fake_->log.clear();
  // Not even the arguments are checked.
  khost::CallResult r = Call("TWAIN_ACQUIRE", {L(1), L(2)}, {Kw("HIDE_GUI", L(1))});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value->value.l, -10);
  EXPECT_TRUE(fake_->log.empty());
}

TEST_F(TwainRoutines, ConstantArgumentsAreRefusedBeforeAnyRequest) {
  IDL_VPTR info = Named("info");
  khost::CallResult r = Call("TWAIN_ACQUIRE", {L(1), info}, {Kw("HIDE_GUI", L(1))});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("Expression must be named variable"), std::string::npos) << r.error;
  r = Call("TWAIN_ACQUIRE", {info, L(1)});
  EXPECT_FALSE(r.ok);
  r = Call("TWAIN_GRAB", {info, L(1)});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(fake_->log.empty());
}

TEST_F(TwainRoutines, ListIsAlwaysMinusOne) {
  EXPECT_EQ(CallLong("TWAIN_LIST", {L(3)}), -1);
  EXPECT_EQ(CallLong("TWAIN_LIST", {khost::StringOf("x")}), -1);
}

// Three images in one enable: the first two are fetched and thrown away, the third returned.
TEST_F(TwainRoutines, BatchOfThreeReturnsTheLast) {
  AddGrey(4, 1);
  AddGrey(4, 2);
  AddGrey(8, 3);
  fake_->onEnable = {MSG_XFERREADY};
  ASSERT_EQ(Acquire(), 0);
  EXPECT_EQ(khost::DimsOf(image_), (std::vector<IDL_MEMINT>{8, 3}));
  EXPECT_EQ(fake_->sentImages, 3);
  int infos = 0;
  for (const std::string &n : fake_->Names()) infos += n == "IMAGEINFO/GET";
  EXPECT_EQ(infos, 3);
}

}  // namespace

namespace {

// The host's exit closes an open session.
TEST_F(TwainRoutines, ExitClosesTheSession) {
  ASSERT_EQ(CallLong("TWAIN_OPEN", {}), 0);
  fake_->log.clear();
  khost::Shutdown();
  EXPECT_EQ(fake_->Names(),
            (Names{"USERINTERFACE/DISABLEDS", "IDENTITY/CLOSEDS", "PARENT/CLOSEDSM"}));
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath()), 1);  // for the fixture's own end
}

}  // namespace
