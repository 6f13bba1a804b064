// SOCK_SELECT(list, timeout): waits until some listed entries are readable, in slices of at most
// 2 seconds with the user's interrupt asked for after each; returns 0 (time out), -1 (invalid
// index, failed wait, interrupt) or the vector of readable indices in list order.
#include "sock.h"
#include "sock_slices.h"

namespace kalders::sock {

namespace {

// The sockets being watched: each entry in use that the list names, once.
struct WatchSet {
  platform::Handle sockets[kSocketCount];
  bool early[kSocketCount];  // the entry holds bytes received early: readable now
  bool ready[kSocketCount];
  int count;
  int earlyCount;
};

// An entry holding early bytes is readable whatever its socket says: the slice then only looks at
// the sockets without waiting, and the early ones join what it finds.
int WaitSlice(void *context, long seconds, long microseconds) {
  auto *set = static_cast<WatchSet *>(context);
  if (set->earlyCount == 0)
    return platform::WaitReadable(set->sockets, set->ready, set->count, seconds, microseconds);
  int found = platform::WaitReadable(set->sockets, set->ready, set->count, 0, 0);
  int count = 0;
  for (int i = 0; i < set->count; ++i) {
    if (found < 0) set->ready[i] = false;
    set->ready[i] = set->ready[i] || set->early[i];
    count += set->ready[i] ? 1 : 0;
  }
  return count;
}

constexpr int kNotWatched = -1;

int FindWatched(const WatchSet &set, platform::Handle socket) {
  for (int i = 0; i < set.count; ++i)
    if (set.sockets[i] == socket) return i;
  return kNotWatched;
}

}  // namespace

IDL_VPTR SOCK_SELECT(int argc, IDL_VPTR *argv, char *argk) {
  (void)argc;
  (void)argk;
  // The timeout first: its conversion may abort, and nothing is held yet.
  const float timeout = static_cast<float>(HostApi::ToDouble(argv[1]));
  IDL_VPTR list = argv[0];
  // A scalar is read with the scalar conversion (some hosts convert scalars of another type
  // wrongly through the array one); an array is converted as a whole.
  IDL_LONG single = 0;
  IDL_VPTR indices = list;
  IDL_MEMINT listed = 1;
  const IDL_LONG *index = &single;
  if (HostApi::IsArray(list)) {
    indices = HostApi::ConvertLong(1, &list);
    char *data;
    HostApi::VarData(indices, &listed, &data, 1);
    index = reinterpret_cast<const IDL_LONG *>(data);
  } else {
    single = HostApi::ToLong(list);
  }

  // Every entry in use is watched (at most all 256), whatever the list's length.
  WatchSet set;
  set.count = 0;
  set.earlyCount = 0;
  for (IDL_MEMINT i = 0; i < listed; ++i) {
    if (!SocketIndexValid(index[i])) {
      if (indices != list) HostApi::FreeTemp(indices);
      return HostApi::MakeLong(kFailure);
    }
    const SocketEntry &entry = gState.sockets[index[i]];
    if (entry.state == kSocketFree || FindWatched(set, entry.socket) != kNotWatched) continue;
    const bool early = ReadAheadCount(entry) > 0;
    set.early[set.count] = early;
    set.earlyCount += early ? 1 : 0;
    set.sockets[set.count++] = entry.socket;
  }

  SliceWaiter waiter = {WaitSlice, &set, kUserInterrupt};
  const int outcome = WaitInSlices(timeout, waiter);
  if (outcome < 1) {
    if (indices != list) HostApi::FreeTemp(indices);
    return HostApi::MakeLong(outcome);
  }

  // Each readable entry once, in the order the list first names it.
  IDL_VPTR result;
  IDL_LONG *out = reinterpret_cast<IDL_LONG *>(
      HostApi::MakeVector(IDL_TYP_LONG, outcome, IDL_ARR_INI_ZERO, &result));
  int filled = 0;
  for (IDL_MEMINT i = 0; i < listed && filled < outcome; ++i) {
    const SocketEntry &entry = gState.sockets[index[i]];
    if (entry.state == kSocketFree) continue;
    int slot = FindWatched(set, entry.socket);
    if (slot == kNotWatched || !set.ready[slot]) continue;
    set.ready[slot] = false;
    out[filled++] = index[i];
  }
  if (indices != list) HostApi::FreeTemp(indices);
  return result;
}

}  // namespace kalders::sock
