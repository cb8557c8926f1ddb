#include "runtime/wait_set.hpp"

#include <set>

namespace quorvel::runtime::detail {
namespace {

// Every live WaitSet, so that a shutting-down context can find the coroutines parked in them.
struct Registry {
  std::mutex mutex;
  std::set<WaitSet*> sets;  // guarded by mutex
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: WaitSets may outlive main
  return *instance;
}

// Destroys the parked handlers of its context when the context shuts down, as asio's own
// services do with theirs; without it a coroutine waiting forever (and the objects it owns)
// would leak at exit.
class WaitRegistryService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitRegistryService(asio::execution_context& context)
      : asio::execution_context::service(context), context_(&context) {}

  void shutdown() override {
    std::vector<WaitSet::Handler> dropped;
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      for (WaitSet* set : r.sets) set->drop_waiters_of(context_, dropped);
    }
    // Destroyed outside the lock: a coroutine frame may own (and so destroy) a WaitSet.
    dropped.clear();
  }

 private:
  asio::execution_context* context_;
};

}  // namespace

WaitSet::WaitSet() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sets.insert(this);
}

WaitSet::~WaitSet() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sets.erase(this);
}

void WaitSet::drop_waiters_of(const asio::execution_context* context, std::vector<Handler>& out) {
  std::lock_guard lock(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->context == context) {
      out.push_back(std::move(it->handler));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

void WaitSet::cancel(std::uint64_t id) {
  std::optional<Waiter> found;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        found.emplace(std::move(*it));
        waiters_.erase(it);
        break;
      }
    }
  }
  if (found) complete(std::move(*found), asio::error::operation_aborted);
}

void WaitSet::complete(Waiter waiter, boost::system::error_code ec) {
  auto executor = std::move(waiter.executor);
  // The slot is cleared on the waiter's own executor: a slot is not safe to touch from the
  // thread that wakes, and clearing it inside the canceller would destroy the running canceller.
  asio::post(executor, [handler = std::move(waiter.handler), slot = waiter.slot, ec]() mutable {
    slot.clear();
    std::move(handler)(ec);
  });
}

void WaitSet::register_context(asio::execution_context& context) {
  asio::use_service<WaitRegistryService>(context);
}

}  // namespace quorvel::runtime::detail
