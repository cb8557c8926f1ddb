#pragma once
// The system's credential store, reduced to what the saved login needs: one entry, named by a
// service and a user name, that holds one secret text. The interface keeps the platform's store
// (Secret Service on Linux) out of the command code and lets tests use a fake.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorvel::desktop {

// A failure of the store, in the store layer's own words (shown to the user inside parentheses).
struct StoreFailure {
  std::string text;
};
template <class T>
using StoreResult = tl::expected<T, StoreFailure>;

// One entry of the store. Every operation is one blocking call of the store; any thread.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The secret text, or none when the store holds no such entry.
  virtual StoreResult<std::optional<std::string>> read_secret() = 0;
  // Creates the entry or replaces its secret.
  virtual StoreResult<void> write_secret(std::string_view secret) = 0;
  // Removes the entry; false when there was none.
  virtual StoreResult<bool> delete_secret() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Connects to the store and names the entry; nothing is read or written yet. Blocking; any
  // thread. The entry is owned by the caller.
  virtual StoreResult<std::unique_ptr<CredentialEntry>> open_entry(std::string_view service,
                                                                   std::string_view user) = 0;
};

// Overwrites the bytes of a secret that is about to be freed, then empties it.
void wipe_secret(std::string& secret);

}  // namespace quorvel::desktop
