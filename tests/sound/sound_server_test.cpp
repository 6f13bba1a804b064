// The private servers themselves: what a test process leaves behind when it starts several.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sound_fixture.h"

namespace sndtest {
namespace {

using std::filesystem::exists;

TEST(SoundServer, NoFolderLeftWhenOneProcessStartsServersInTurn) {
  if (!ServerInstalled()) GTEST_SKIP() << "pulseaudio is not installed";
  // The second server starts while this process still points its clients at the first one's
  // folder, as a test program running several sound tests does; nothing may recreate that folder.
  std::string why, first;
  {
    PrivateServer server;
    ASSERT_TRUE(server.Start(&why)) << why;
    server.UseFromHere();
    first = server.Folder();
    server.Stop();
  }
  ASSERT_FALSE(exists(first));
  std::string second;
  {
    PrivateServer server;
    ASSERT_TRUE(server.Start(&why)) << why;
    second = server.Folder();
    server.Stop();
  }
  EXPECT_FALSE(exists(first)) << first << " came back";
  EXPECT_FALSE(exists(second));
}

}  // namespace
}  // namespace sndtest
