// Dispatchers and the registry of the threads' loops: see event_registry.h.
#include "net/event_registry.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/error.h"
#include "net/loop.h"

namespace qvn::net {

namespace {

// Code 1025 maps to slot 0.
constexpr int kFirstCode = 1025;

struct Registry {
  std::mutex lock;
  std::unordered_map<std::thread::id, std::weak_ptr<TLoop>> loops;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: objects may be released at exit
  return *registry;
}

constinit std::atomic<bool> gFinalized{false};
struct FinalizeMarker {
  // Marks the start of static destruction; Register checks the flag.
  ~FinalizeMarker() { gFinalized = true; }
} gFinalizeMarker;

}  // namespace

// ---- TEventDispatcher ----

TEventTarget* TEventDispatcher::Target(int code) const {
  int slot = code - kFirstCode;
  // Codes outside the range give null.
  return slot >= 0 && slot < kDispatcherCapacity ? slots_[slot] : nullptr;
}

void TEventDispatcher::Reserve(TEventTarget* owner, int count, std::vector<int>& codes) {
  // Scans from the lowest slot and may take fewer than `count` if too few are free.
  for (int slot = 0; slot < kDispatcherCapacity && count > 0; ++slot) {
    if (slots_[slot] == nullptr) {
      slots_[slot] = owner;
      codes.push_back(kFirstCode + slot);
      ++used_;
      --count;
    }
  }
}

void TEventDispatcher::ReleaseCodes(const std::vector<int>& codes) {
  for (int code : codes) {
    // Assumes each code was handed out by this dispatcher.
    slots_[code - kFirstCode] = nullptr;
    --used_;
  }
}

// ---- TEventRegistry ----

std::shared_ptr<TLoop> TEventRegistry::Register(TEventTarget* owner, int count, std::uint64_t& dispatcherId,
                                                std::vector<int>& codes) {
  if (gFinalized) throw qvn::Error("Unit is already finalized, check your threads!!!");
  // Obtained before taking the registry lock, since CurrentLoop takes that lock itself when it
  // creates the loop.
  std::shared_ptr<TLoop> loop = CurrentLoop(true);
  std::lock_guard<std::mutex> guard(TheRegistry().lock);
  // Runs under the registry lock; the returned id names the dispatcher that took the codes.
  dispatcherId = loop->Reserve(owner, count, codes);
  return loop;
}

void TEventRegistry::Release(TLoop& loop, std::uint64_t dispatcherId, const std::vector<int>& codes) {
  std::lock_guard<std::mutex> guard(TheRegistry().lock);
  // Releasing under the same lock keeps it ordered with registrations on other threads.
  loop.Release(dispatcherId, codes);
}

std::shared_ptr<TLoop> TEventRegistry::CurrentLoop(bool create) {
  // The thread's own reference; its loop leaves the registry when the thread ends (objects still
  // alive keep the loop itself).
  struct Holder {
    std::shared_ptr<TLoop> loop;
    ~Holder() {
      if (!loop) return;
      Registry& registry = TheRegistry();
      std::lock_guard<std::mutex> guard(registry.lock);
      auto it = registry.loops.find(loop->Owner());
      // The entry is erased only if it still refers to this thread's loop.
      if (it != registry.loops.end() && it->second.lock() == loop) registry.loops.erase(it);
    }
  };
  thread_local Holder holder;
  if (!holder.loop && create) {
    auto loop = std::make_shared<TLoop>(std::this_thread::get_id());
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.loops[loop->Owner()] = loop;
    holder.loop = std::move(loop);
  }
  return holder.loop;
}

std::shared_ptr<TLoop> TEventRegistry::LoopOf(std::thread::id thread) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  auto it = registry.loops.find(thread);
  // Null when the thread never registered or its loop has expired.
  return it != registry.loops.end() ? it->second.lock() : nullptr;
}

}  // namespace qvn::net
