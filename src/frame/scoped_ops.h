// A family's platform layer is a table of operations reached through one pointer, the system's
// table unless a test has put another in place. ScopedOps puts one in place for a scope:
//
//   extern const PlatformOps *gPlatform;                 // the family's pointer
//   using ScopedPlatform = ScopedOps<PlatformOps, &gPlatform>;
//   ScopedPlatform fake(scriptedOps);                     // in a test: until the end of the scope
#pragma once

namespace kalders {

template <typename Ops, const Ops **kCurrent>
class ScopedOps {
 public:
  explicit ScopedOps(const Ops &ops) : previous_(*kCurrent) { *kCurrent = &ops; }
  ~ScopedOps() { *kCurrent = previous_; }
  ScopedOps(const ScopedOps &) = delete;
  ScopedOps &operator=(const ScopedOps &) = delete;

 private:
  const Ops *previous_;
};

}  // namespace kalders
