// A block of the module's being handed to the host as an array's data (IDL_ImportArray and the
// like). Making the array can abort (the host short of memory); the block then belongs to
// nobody. The slot remembers it across the hand-over: the family's next routine, or its exit
// handler, releases a block still held there.
//
//   gSlot.ReleaseAbandoned();          // at the start of each routine of the family
//   gSlot.Begin(block);
//   array = HostApi::ImportArray(..., block, callback, ...);
//   gSlot.End();                       // the host owns the block now
#pragma once

namespace kalders {

class HandOverSlot {
 public:
  // release(block) gives back a block whose hand-over was abandoned.
  explicit constexpr HandOverSlot(void (*release)(void *block)) : release_(release) {}

  void Begin(void *block) { block_ = block; }
  void End() { block_ = nullptr; }
  // True while `block` is being handed over.
  bool Holds(const void *block) const { return block_ && block_ == block; }
  // Releases a block whose hand-over never finished; nothing when none is held.
  void ReleaseAbandoned() {
    void *block = block_;
    block_ = nullptr;
    if (block) release_(block);
  }

 private:
  void (*release_)(void *block);
  void *block_ = nullptr;
};

}  // namespace kalders
