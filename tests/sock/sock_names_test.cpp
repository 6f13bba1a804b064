// SOCK_NAME2HOST and SOCK_HOST2NAME through the system resolver, and the family's exit handler.
// No lookup here leaves the machine: localhost and this machine's name come from the local hosts
// file, and the name that must fail is one the resolver refuses before asking any server.
#include <unistd.h>

#include <algorithm>

#include "sock_fixture.h"

namespace {

using namespace socktest;

class SockNames : public SockTest {};

// A label longer than 63 characters is not a valid name: the lookup fails on this machine.
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

TEST_F(SockNames, NameToAddress) {
  khost::CallResult local = Call("SOCK_NAME2HOST", {khost::StringOf("localhost")});
  ASSERT_TRUE(local.ok);
  EXPECT_EQ(local.value->type, IDL_TYP_ULONG);
  EXPECT_EQ(local.value->value.ul, 16777343u);

  khost::CallResult none = Call("SOCK_NAME2HOST", {khost::StringOf(kUnresolvable)});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value->type, IDL_TYP_LONG);
  EXPECT_EQ(none.value->value.l, 0);

  khost::CallResult empty = Call("SOCK_NAME2HOST", {khost::StringOf("")});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value->type, IDL_TYP_LONG);
  EXPECT_EQ(empty.value->value.l, 0);
}

TEST_F(SockNames, AddressToName) {
  khost::CallResult name = Call("SOCK_HOST2NAME", {UL(16777343u)});
  ASSERT_TRUE(name.ok);
  ASSERT_EQ(name.value->type, IDL_TYP_STRING);
  const std::string text = khost::StringsOf(name.value)[0];
  EXPECT_FALSE(text.empty());
  // The name found for 127.0.0.1 leads back to it.
  khost::CallResult back = Call("SOCK_NAME2HOST", {khost::StringOf(text)});
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.value->value.ul, 16777343u);
}

// Without an argument both routines start from this machine's own name.
TEST_F(SockNames, LocalHost) {
  char expected[256] = "";
  ASSERT_EQ(gethostname(expected, sizeof expected), 0);
  khost::CallResult name = Call("SOCK_HOST2NAME", {});
  ASSERT_TRUE(name.ok);
  EXPECT_EQ(khost::StringsOf(name.value), std::vector<std::string>{expected});

  khost::CallResult own = Call("SOCK_NAME2HOST", {});
  ASSERT_TRUE(own.ok);
  khost::CallResult direct = Call("SOCK_NAME2HOST", {khost::StringOf(expected)});
  ASSERT_TRUE(direct.ok);
  EXPECT_EQ(own.value->type, direct.value->type);
  EXPECT_EQ(own.value->value.ul, direct.value->value.ul);
}

TEST_F(SockNames, NameMustBeAScalarString) {
  EXPECT_FALSE(Call("SOCK_NAME2HOST", {L(5)}).ok);
  EXPECT_FALSE(Call("SOCK_NAME2HOST", {khost::StringArrayOf({2}, {"localhost", "x"})}).ok);
}

// The exit handler closes every socket the table holds: listeners and both ends of connections.
// (Calls go to the host directly here: the fixture's results would not outlive the shutdown.)
TEST(SockExit, ExitHandlerClosesEverySocket) {
  khost::SetEcho(false);
  const std::vector<int> beforeLoad = OpenSockets();
  ASSERT_EQ(khost::LoadModule(khost::DefaultModulePath()), 1);
  const std::vector<int> before = OpenSockets();  // with the module's own (its sound connection)
  const int l = ChildLong("SOCK_CREATEPORT", {L(0)});
  ASSERT_EQ(l, 0);
  const std::vector<int> listening = OpenSockets();
  ASSERT_EQ(listening.size(), before.size() + 1);
  int port = -1;
  for (int fd : listening)
    if (std::find(before.begin(), before.end(), fd) == before.end()) port = LocalPort(fd);
  ASSERT_EQ(ChildLong("SOCK_CONNECT", {UL(Loopback()), L(port)}), 1);
  ASSERT_EQ(ChildLong("SOCK_ACCEPT", {L(l)}), 2);
  ASSERT_EQ(ChildLong("SOCK_CREATEPORT", {L(0)}), 3);
  EXPECT_EQ(OpenSockets().size(), before.size() + 4);
  khost::Shutdown();
  EXPECT_EQ(OpenSockets(), beforeLoad);
}

}  // namespace
