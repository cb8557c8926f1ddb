#pragma once
// StateRegistry: the application's managed state, one value per type. Set-up registers the states
// once; commands look them up on every call. Thread-safe: any thread may register or look up.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace quorvel::shell {

// The rejection of a command whose state is not registered yet, naming the parameter through which
// the command receives it ("recorder", "capture") and the command.
std::string state_not_registered_text(std::string_view parameter, std::string_view command);

class StateRegistry {
 public:
  // Registers `value` as the state of type T. A type that is already registered keeps its first
  // value; returns whether `value` was taken.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered state of type T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;  // guarded by mutex_
};

}  // namespace quorvel::shell
