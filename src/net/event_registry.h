// Internal to net: the event targets of a thread (dispatchers, each serving up to kDispatcherCapacity
// codes) and the process-wide registry that finds each thread's loop. Registration, release and quit
// requests take the registry's one lock; a dispatcher's slots are also guarded by its loop's mutex.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "net/event_target.h"

namespace qvn::net {

// The event target of one thread for at most kDispatcherCapacity codes (1025 upwards).
class TEventDispatcher {
 public:
  explicit TEventDispatcher(std::uint64_t id) : id_(id) {}
  std::uint64_t Id() const { return id_; }
  int Free() const { return kDispatcherCapacity - used_; }
  bool Empty() const { return used_ == 0; }
  // The object that reserved `code`, null for an unknown code.
  TEventTarget* Target(int code) const;
  // Takes the first `count` free slots for `owner`, appending their codes.
  void Reserve(TEventTarget* owner, int count, std::vector<int>& codes);
  void ReleaseCodes(const std::vector<int>& codes);

 private:
  std::uint64_t id_;
  std::array<TEventTarget*, kDispatcherCapacity> slots_{};
  int used_ = 0;
};

// The registry of the threads' loops. It is never destroyed, so late releases stay safe; once static
// destruction has begun it refuses new registrations.
class TEventRegistry {
 public:
  // Registers `owner` on the calling thread's loop (created on the first registration): reserves
  // `count` codes on one dispatcher. Raises "Unit is already finalized, check your threads!!!" after
  // the process began to exit.
  static std::shared_ptr<TLoop> Register(TEventTarget* owner, int count, std::uint64_t& dispatcherId,
                                         std::vector<int>& codes);
  static void Release(TLoop& loop, std::uint64_t dispatcherId, const std::vector<int>& codes);
  // The calling thread's loop; created and entered in the registry when `create`.
  static std::shared_ptr<TLoop> CurrentLoop(bool create);
  // The loop of `thread`, null when it has none.
  static std::shared_ptr<TLoop> LoopOf(std::thread::id thread);
};

}  // namespace qvn::net
