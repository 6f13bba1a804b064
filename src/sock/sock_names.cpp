// SOCK_NAME2HOST and SOCK_HOST2NAME: host names and IPv4 addresses through the system resolver.
// A failed lookup is a result (0 or ""), never an abort.
#include "sock.h"

namespace kalders::sock {

namespace {

constexpr size_t kLocalNameSize = 256;  // room for this machine's own name
constexpr size_t kHostNameSize = 1025;  // room for any name the resolver gives

// This machine's name, or "" when the system cannot give it.
void LocalName(char (&name)[kLocalNameSize]) {
  if (!platform::LocalHostName(name, sizeof name)) name[0] = '\0';
}

}  // namespace

IDL_VPTR SOCK_NAME2HOST(int argc, IDL_VPTR *argv, char *argk) {
  (void)argk;
  char local[kLocalNameSize];
  const char *name;
  if (argc >= 1) {
    IDL_VPTR given = argv[0];
    if (!HostApi::IsString(given)) HostApi::RequireString(given, IDL_MSG_LONGJMP);
    if (HostApi::IsArray(given)) HostApi::RequireScalar(given, IDL_MSG_LONGJMP);
    name = HostApi::Text(given);
  } else {
    LocalName(local);
    name = local;
  }
  uint32_t address;
  if (!platform::LookupName(name, &address)) return HostApi::MakeLong(kNoAddress);
  return HostApi::MakeULong(address);
}

IDL_VPTR SOCK_HOST2NAME(int argc, IDL_VPTR *argv, char *argk) {
  (void)argk;
  if (argc >= 1) {
    uint32_t address = HostApi::ToULong(argv[0]);
    char name[kHostNameSize];
    if (!platform::LookupAddress(address, name, sizeof name)) name[0] = '\0';
    return HostApi::MakeString(name);
  }
  char local[kLocalNameSize];
  LocalName(local);
  return HostApi::MakeString(local);
}

}  // namespace kalders::sock
