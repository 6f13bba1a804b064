// The socket routines with arguments they cannot use. Every case is answered by a message or a
// failure result and leaves no socket behind; a connected pair on loopback serves the known-good
// calls.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "hostile.h"
#include "support/raw_socket.h"

namespace {

using namespace hostile;
using khost::Keyword;

class HostileSock : public HostileTest {
 protected:
  // Records the open sockets, then creates a listener on port 0 so the system picks a port, and
  // finds that port by comparing the open sockets before and after. It then connects a client and
  // accepts it, so every test starts with a listener and a connected pair.
  void SetUp() override {
    HostileTest::SetUp();
    const std::vector<int> before = ktest::OpenSockets();
    listener_ = CallLong("SOCK_CREATEPORT", {L(0)});
    // The one socket absent from before is the new listener, and its local port becomes port_.
    for (int fd : ktest::OpenSockets())
      if (std::find(before.begin(), before.end(), fd) == before.end()) port_ = ktest::LocalPort(fd);
    ASSERT_GT(port_, 0);
    // The connect must come first so that SOCK_ACCEPT finds a pending connection on the listener.
    client_ = Connect();
    server_ = CallLong("SOCK_ACCEPT", {L(listener_)});
    ASSERT_GE(client_, 0);
    ASSERT_GE(server_, 0);
  }
  int Connect() {
    // Connects to loopback at port_. The result is a routine index, not a descriptor.
    return CallLong("SOCK_CONNECT",
                    {khost::Scalar<IDL_ULONG>(IDL_TYP_ULONG, Loopback()), L(port_)});
  }
  // Loopback is returned in network byte order. The SOCK_NAME2HOST check compares against this
  // same value.
  static IDL_ULONG Loopback() { return htonl(INADDR_LOOPBACK); }
  static IDL_VPTR UL(IDL_ULONG v) { return khost::Scalar<IDL_ULONG>(IDL_TYP_ULONG, v); }
  // Sends from the client without keeping a result (cases build their calls inside the count of
  // live temporaries).
  void Send(IDL_VPTR data) {
    khost::CallResult r = khost::CallFunction("SOCK_SEND", {L(client_), data});
    EXPECT_TRUE(r.ok) << r.error;
    // The result is released when present, so no returned variable outlives the case that sent
    // data.
    if (r.value) khost::Release(r.value);
  }
  // A successful close is expected to return 0.
  void Close(int index) { EXPECT_EQ(CallLong("SOCK_CLOSE", {L(index)}), 0); }
  // The index, the message for refused index values and the cases that give them.
  std::vector<Case> IndexCases(const std::string &routine, std::function<CallArgs(IDL_VPTR)> with,
                               int invalid = -1) {
    // These eight cases are shared by every routine that takes an index. Type errors abort with
    // the routine's prefix, and out-of-range or unused numbers return invalid, which is -1 unless
    // the caller says otherwise. The lambdas capture this, so server_ is read when a case runs.
    return {
        {"an undefined index", [=] { return with(Undefined()); },
         AbortsWith(routine + ": Variable is undefined: UNDEFINED_")},
        {"an array index", [=] { return with(Longs({server_})); },
         AbortsWith(routine + ": Expression must be a scalar in this context: ")},
        {"a structure index", [=] { return with(Record()); },
         AbortsWith(routine + ": Struct expression not allowed in this context: ")},
        {"a pointer index", [=] { return with(Pointer()); },
         AbortsWith(routine + ": Pointer expression not allowed in this context: ")},
        {"index 256", [=] { return with(L(256)); }, Returns(invalid)},
        {"a negative index", [=] { return with(L(INT32_MIN)); }, Returns(invalid)},
        {"an index of 1e20", [=] { return with(D(1e20)); }, Returns(invalid)},
        {"a free index", [=] { return with(L(200)); }, Returns(invalid)},
    };
  }
  static std::vector<Case> Join(std::vector<Case> a, const std::vector<Case> &b) {
    // Appends b to a copy of a, so a routine's own cases follow the eight shared index cases.
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // These stay -1 until SetUp sets them. listener_, client_ and server_ are routine indices, while
  // port_ is a TCP port.
  int listener_ = -1, client_ = -1, server_ = -1, port_ = -1;
};

TEST_F(HostileSock, CreatePortAndClose) {
  std::vector<Case> create = {
      {"an undefined port", [&] { return CallArgs{{Undefined()}}; },
       AbortsWith("SOCK_CREATEPORT: Variable is undefined: UNDEFINED_")},
      {"an array port",
       [&] {
         return CallArgs{{Longs({1, 2})}};
       },
       AbortsWith("SOCK_CREATEPORT: Expression must be a scalar in this context: ")},
      {"a structure port", [&] { return CallArgs{{Record()}}; },
       AbortsWith("SOCK_CREATEPORT: Struct expression not allowed in this context: ")},
      {"an object port", [&] { return CallArgs{{Object()}}; },
       AbortsWith("SOCK_CREATEPORT: Object reference not allowed in this context: ")},
      {"a port in use", [&] { return CallArgs{{L(port_)}}; }, Returns(-1)},
      {"a port in use, high bits set", [&] { return CallArgs{{L(port_ + 65536 * 3)}}; },
       Returns(-1)},
  };
  RunTable("SOCK_CREATEPORT", create, [&] {
    // Port 0 lets the system choose. The port is closed again so no socket is left behind.
    const int index = CallLong("SOCK_CREATEPORT", {L(0)});
    EXPECT_GE(index, 0);
    Close(index);
  });
  // SOCK_CLOSE takes only the index, so the shared cases are used with no extra ones.
  RunTable("SOCK_CLOSE", IndexCases("SOCK_CLOSE", [](IDL_VPTR i) { return CallArgs{{i}}; }), [&] {
    const int index = CallLong("SOCK_CREATEPORT", {L(0)});
    Close(index);
  });
}

TEST_F(HostileSock, ConnectAndAccept) {
  // FreePort gives a port with no listener, so connects to it are expected to fail with -1.
  const int closed = ktest::FreePort();
  auto kw = [](const char *name, IDL_VPTR v) { return Keyword{name, v}; };
  std::vector<Case> connect = {
      {"an undefined address",
       [&] {
         // NODELAY is valid here, so the abort comes from the undefined address alone.
         return CallArgs{{Undefined(), L(port_)}, {kw("NODELAY", L(1))}};
       },
       AbortsWith("SOCK_CONNECT: Variable is undefined: UNDEFINED_")},
      {"an array port",
       [&] {
         return CallArgs{{UL(Loopback()), Longs({port_})}, {kw("BUFFER", L(20000))}};
       },
       AbortsWith("SOCK_CONNECT: Expression must be a scalar in this context: ")},
      {"a structure address",
       [&] {
         return CallArgs{{Record(), L(port_)}};
       },
       AbortsWith("SOCK_CONNECT: Struct expression not allowed in this context: ")},
      {"a structure BUFFER",
       [&] {
         return CallArgs{{UL(Loopback()), L(port_)}, {kw("BUFFER", Record())}};
       },
       AbortsWith("SOCK_CONNECT: Expression must be a scalar in this context: <STRUCT")},
      {"an object port",
       [&] {
         return CallArgs{{UL(Loopback()), Object()}};
       },
       AbortsWith("SOCK_CONNECT: Object reference not allowed in this context: ")},
      {"a closed port",
       [&] {
         // A negative BUFFER does not abort the call. The connection refusal gives -1.
         return CallArgs{{UL(Loopback()), L(closed)}, {kw("BUFFER", L(-5))}};
       },
       Returns(-1)},
      {"a closed port, the largest buffer",
       [&] {
         return CallArgs{{UL(Loopback()), L(closed)}, {kw("BUFFER", L(INT32_MAX))}};
       },
       Returns(-1)},
      {"an address that is text",
       [&] {
         // A host name given as text is answered with -1, not a type message.
         return CallArgs{{S("localhost"), L(closed)}};
       },
       Returns(-1)},
  };
  RunTable("SOCK_CONNECT", connect, [&] {
    // Each known-good run makes and closes its own pair, leaving the fixture's pair untouched.
    const int c = Connect();
    const int s = CallLong("SOCK_ACCEPT", {L(listener_)});
    EXPECT_GE(c, 0);
    EXPECT_GE(s, 0);
    Close(c);
    Close(s);
  });
  std::vector<Case> accept =
      Join(IndexCases("SOCK_ACCEPT", [](IDL_VPTR i) { return CallArgs{{i}}; }),
           {{"a connection",
             [&] {
               // client_ is a connected socket, not a listener, so accept on it returns -1.
               return CallArgs{{L(client_)}, {kw("NODELAY", L(1))}};
             },
             Returns(-1)},
            {"a structure BUFFER",
             [&] {
               return CallArgs{{L(listener_)}, {kw("BUFFER", Record())}};
             },
             AbortsWith("SOCK_ACCEPT: Expression must be a scalar in this context: <STRUCT")}});
  RunTable("SOCK_ACCEPT", accept, [&] {
    const int c = Connect();
    // A one-byte BUFFER is still accepted.
    const int s = CallLong("SOCK_ACCEPT", {L(listener_)}, {kw("BUFFER", L(1))});
    EXPECT_GE(s, 0);
    Close(c);
    Close(s);
  });
}

TEST_F(HostileSock, SendAndRecv) {
  std::vector<Case> send =
      Join(IndexCases("SOCK_SEND",
                      [](IDL_VPTR i) {
                        return CallArgs{{i, S("x")}};
                      }),
           {
               {"a listener",
                [&] {
                  return CallArgs{{L(listener_), S("x")}};
                },
                Returns(-1)},
               {"structure data",
                [&] {
                  return CallArgs{{L(client_), Record()}};
                },
                AbortsWith("SOCK_SEND: Struct expression not allowed in this context: ")},
               {"object data",
                [&] {
                  return CallArgs{{L(client_), Object()}};
                },
                AbortsWith("SOCK_SEND: Object reference not allowed in this context: ")},
               {"undefined data",
                [&] {
                  return CallArgs{{L(client_), Undefined()}};
                },
                AbortsWith("SOCK_SEND: Variable is undefined: UNDEFINED_")},
               {"the empty string",
                [&] {
                  // The empty string sends zero bytes and returns 0 without failing.
                  return CallArgs{{L(client_), S("")}};
                },
                Returns(0)},
           });
  // got is one output reused by every known-good receive.
  IDL_VPTR got = Out();
  RunTable("SOCK_SEND", send, [&] {
    // The send returns the number of bytes sent, so "hi" gives 2.
    EXPECT_EQ(CallLong("SOCK_SEND", {L(client_), S("hi")}), 2);
    EXPECT_GE(CallLong("SOCK_RECV", {L(server_), got}), 1);
  });

  auto kw = [](const char *name, IDL_VPTR v) { return Keyword{name, v}; };
  std::vector<Case> recv =
      Join(IndexCases("SOCK_RECV",
                      [&](IDL_VPTR i) {
                        return CallArgs{{i, Out()}};
                      }),
           {
               {"a constant target",
                [&] {
                  return CallArgs{{L(server_), Constant(L(0))}};
                },
                AbortsWith("SOCK_RECV: Expression must be named variable in this context: ")},
               {"a structure MAXIMUM_BYTES",
                [&] {
                  return CallArgs{{L(server_), Out()}, {kw("MAX", Record())}};
                },
                AbortsWith("SOCK_RECV: Expression must be a scalar in this context: <STRUCT")},
               {"a listener",
                [&] {
                  return CallArgs{{L(listener_), Out()}};
                },
                Returns(-1)},
               {"nothing waiting",
                [&] {
                  // The receive does not wait for data, so an empty socket returns 0.
                  return CallArgs{{L(server_), Out()}};
                },
                Returns(0)},
               {"a negative MAXIMUM_BYTES with data waiting",
                [&] {
                  // Three bytes are put in flight before the call, so a negative MAX with data
                  // waiting must return 0 and not read them.
                  Send(S("abc"));
                  return CallArgs{{L(server_), Out()}, {kw("MAX", L(-1))}};
                },
                Returns(0)},
           });
  RunTable("SOCK_RECV", recv, [&] {
    EXPECT_EQ(CallLong("SOCK_SEND", {L(client_), S("hi")}), 2);
    // Loopback delivers at once, but the receive does not wait: ask until both bytes are in.
    int total = 0;
    // At most 1000 receives are tried, and the loop stops once the two bytes sent have arrived.
    for (int i = 0; i < 1000 && total < 2; ++i) {
      khost::CallResult r = Call("SOCK_RECV", {L(server_), got});
      // The value is read only after a successful call, and only positive byte counts are added.
      if (r.ok && r.value->value.l > 0) total += r.value->value.l;
    }
    EXPECT_GE(total, 2);
  });
}

TEST_F(HostileSock, QueryAndSelect) {
  auto kw = [](const char *name, IDL_VPTR v) { return Keyword{name, v}; };
  std::vector<Case> query =
      Join(IndexCases("SOCK_QUERY",
                      [&](IDL_VPTR i) {
                        // IS_LISTENER is given so each shared index case asks for an answer.
                        return CallArgs{{i}, {{"IS_LISTENER", Out()}}};
                      }),
           {
               {"a constant output",
                [&] {
                  return CallArgs{{L(client_)}, {kw("AVAILABLE", Constant(L(0)))}};
                },
                AbortsWith("SOCK_QUERY: Expression must be named variable in this context: ")},
               {"an expression output",
                [&] {
                  return CallArgs{{L(client_)}, {kw("REMOTE", L(0))}};
                },
                AbortsWith("SOCK_QUERY: Expression must be named variable in this context: ")},
               {"one variable for every answer",
                [&] {
                  // The one variable q receives AVAILABLE, IS_LISTENER and REMOTE in turn, and the
                  // call must still return 0.
                  IDL_VPTR q = Out();
                  return CallArgs{{L(server_)},
                                  {kw("AVAILABLE", q), kw("IS_LISTENER", q), kw("REMOTE", q)}};
                },
                Returns(0)},
               {"a listener's peer",
                [&] {
                  // A listener has no remote end, so asking for REMOTE returns -1.
                  return CallArgs{{L(listener_)}, {kw("REMOTE", Out())}};
                },
                Returns(-1)},
           });
  // A free index answers IS_LISTENER alone, and that is no failure.
  query[7].expect = Returns(0);
  RunTable("SOCK_QUERY", query, [&] {
    IDL_VPTR is = Out();
    // The fixture's listener must report IS_LISTENER as 1.
    EXPECT_EQ(CallLong("SOCK_QUERY", {L(listener_)}, {kw("IS_LISTENER", is)}), 0);
    EXPECT_EQ(is->value.l, 1);
  });

  std::vector<Case> select = {
      {"an undefined list",
       [&] {
         return CallArgs{{Undefined(), L(0)}};
       },
       AbortsWith("SOCK_SELECT: Variable is undefined: UNDEFINED_")},
      {"a structure list",
       [&] {
         return CallArgs{{Record(), L(0)}};
       },
       AbortsWith("SOCK_SELECT: Struct expression not allowed in this context: ")},
      {"a pointer list",
       [&] {
         // Converting a POINTER list to LONG fails inside the host, without the SOCK_SELECT
         // prefix.
         return CallArgs{{khost::ArrayOf(IDL_TYP_PTR, {2}, nullptr), L(0)}};
       },
       Aborts("Unable to convert variable to type LONG.")},
      {"an undefined timeout",
       [&] {
         return CallArgs{{L(client_), Undefined()}};
       },
       AbortsWith("SOCK_SELECT: Variable is undefined: UNDEFINED_")},
      {"an array timeout",
       [&] {
         return CallArgs{{L(client_), Longs({1, 2})}};
       },
       AbortsWith("SOCK_SELECT: Expression must be a scalar in this context: ")},
      {"an invalid index in the list",
       [&] {
         // One invalid entry, 256, makes the whole list return -1 even though client_ is valid.
         return CallArgs{{Longs({client_, 256}), L(0)}};
       },
       Returns(-1)},
      {"a negative index",
       [&] {
         return CallArgs{{L(-1), L(0)}};
       },
       Returns(-1)},
      {"a NaN timeout",
       [&] {
         // A NaN timeout returns 0 rather than failing or blocking.
         return CallArgs{{L(client_), D(std::nan(""))}};
       },
       Returns(0)},
      {"a negative timeout",
       [&] {
         return CallArgs{{L(client_), D(-1e30)}};
       },
       Returns(0)},
      {"free entries only",
       [&] {
         // Indices 100 and 101 are unused, and 100 appears twice, so the list holds no open
         // socket.
         return CallArgs{{Longs({100, 101, 100}), D(0.01)}};
       },
       Returns(-1)},
      {"a long list",
       [&] {
         // A list of 100000 LONG entries must end in some result.
         return CallArgs{{khost::ArrayOf(IDL_TYP_LONG, {100000}, nullptr), L(0)}};
       },
       ReturnsSomething()},
  };
  RunTable("SOCK_SELECT", select, [&] {
    // Selecting on the connected pair with a zero timeout is expected to give 0.
    EXPECT_EQ(CallLong("SOCK_SELECT", {Longs({client_, server_}), D(0)}), 0);
  });
}

TEST_F(HostileSock, Variables) {
  IDL_VPTR got = Out();
  std::vector<Case> sendvar =
      Join(IndexCases("SOCK_SENDVAR",
                      [](IDL_VPTR i) {
                        // The value sent is the LONG 1, so only the index differs between the
                        // shared cases.
                        return CallArgs{{i, L(1)}};
                      }),
           {
               {"a pointer",
                [&] {
                  // The expected text must match the routine's message character for character.
                  return CallArgs{{L(client_), Pointer()}};
                },
                Aborts("SOCK_SENDVAR: Unsupproted data type: POINTER.")},
               {"an object array",
                [&] {
                  return CallArgs{{L(client_), khost::ArrayOf(IDL_TYP_OBJREF, {2}, nullptr)}};
                },
                Aborts("SOCK_SENDVAR: Unsupproted data type: OBJREF.")},
               {"an undefined variable",
                [&] {
                  return CallArgs{{L(client_), Undefined()}};
                },
                Aborts("SOCK_SENDVAR: Unsupproted data type: UNDEFINED.")},
               {"a structure",
                [&] {
                  return CallArgs{{L(client_), Record()}};
                },
                AbortsWith("SOCK_SENDVAR: Struct expression not allowed in this context: ")},
               {"a string array",
                [&] {
                  // A string array is answered with -1, not an abort.
                  return CallArgs{{L(client_), Strings({"a", "b"})}};
                },
                Returns(-1)},
           });
  RunTable("SOCK_SENDVAR", sendvar, [&] {
    // A LONG array sent with SOCK_SENDVAR is read back by SOCK_RECVVAR, and both return 1.
    EXPECT_EQ(CallLong("SOCK_SENDVAR", {L(client_), Longs({1, 2, 3})}), 1);
    EXPECT_EQ(CallLong("SOCK_RECVVAR", {L(server_), got}), 1);
  });

  std::vector<Case> recvvar =
      Join(IndexCases("SOCK_RECVVAR",
                      [&](IDL_VPTR i) {
                        return CallArgs{{i, Out()}};
                      }),
           {
               {"a constant target",
                [&] {
                  return CallArgs{{L(server_), Constant(L(0))}};
                },
                AbortsWith("SOCK_RECVVAR: Expression must be named variable in this context: ")},
               {"a header of garbage",
                [&] {
                  // Fifty-two bytes of 0xff are sent raw, so SOCK_RECVVAR reads them where a
                  // SOCK_SENDVAR header would be, and must return -1.
                  Send(Bytes(std::vector<UCHAR>(52, 0xff)));
                  return CallArgs{{L(server_), got}};
                },
                Returns(-1)},
           });
  RunTable("SOCK_RECVVAR", recvvar, [&] {
    EXPECT_EQ(CallLong("SOCK_SENDVAR", {L(client_), Longs({4, 5})}), 1);
    EXPECT_EQ(CallLong("SOCK_RECVVAR", {L(server_), got}), 1);
    // The values sent must come back unchanged.
    EXPECT_EQ(khost::ValuesAsDouble(got), (std::vector<double>{4, 5}));
  });
}

TEST_F(HostileSock, Names) {
  std::vector<Case> name2host = {
      {"a number", [&] { return CallArgs{{L(1)}}; },
       AbortsWith("SOCK_NAME2HOST: String expression required in this context: ")},
      {"an undefined name", [&] { return CallArgs{{Undefined()}}; },
       AbortsWith("SOCK_NAME2HOST: String expression required in this context: UNDEFINED_")},
      {"a name array",
       [&] {
         return CallArgs{{Strings({"localhost", "x"})}};
       },
       AbortsWith("SOCK_NAME2HOST: Expression must be a scalar in this context: ")},
      {"a structure", [&] { return CallArgs{{Record()}}; },
       AbortsWith("SOCK_NAME2HOST: String expression required in this context: ")},
      {"the empty name", [&] { return CallArgs{{S("")}}; }, Returns(0)},
      {"a name of 10000 characters", [&] { return CallArgs{{S(std::string(10000, 'a'))}}; },
       Returns(0)},
      {"a name with blanks and percent signs", [&] { return CallArgs{{S("%s %n %%")}}; },
       Returns(0)},
  };
  RunTable("SOCK_NAME2HOST", name2host, [&] {
    khost::CallResult r = Call("SOCK_NAME2HOST", {S("127.0.0.1")});
    ASSERT_TRUE(r.ok) << r.error;
    // The dotted loopback address must resolve to the same unsigned value as Loopback().
    EXPECT_EQ(r.value->value.ul, Loopback());
  });

  std::vector<Case> host2name = {
      {"an undefined address", [&] { return CallArgs{{Undefined()}}; },
       AbortsWith("SOCK_HOST2NAME: Variable is undefined: UNDEFINED_")},
      {"an address array",
       [&] {
         return CallArgs{{Longs({1, 2})}};
       },
       AbortsWith("SOCK_HOST2NAME: Expression must be a scalar in this context: ")},
      {"a structure", [&] { return CallArgs{{Record()}}; },
       AbortsWith("SOCK_HOST2NAME: Struct expression not allowed in this context: ")},
      {"a NaN address", [&] { return CallArgs{{D(std::nan(""))}}; }, ReturnsSomething()},
  };
  RunTable("SOCK_HOST2NAME", host2name, [&] {
    khost::CallResult r = Call("SOCK_HOST2NAME", {UL(Loopback())});
    ASSERT_TRUE(r.ok) << r.error;
    // Only the type of the answer is checked, since the name given to loopback is not fixed.
    EXPECT_EQ(r.value->type, IDL_TYP_STRING);
  });
}

}  // namespace
