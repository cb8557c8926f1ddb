#include "desktop/credential_store.hpp"

#include <string.h>

namespace quorvel::desktop {

void wipe_secret(std::string& secret) {
  // The whole buffer, not just the current length: an earlier, longer secret may remain past it.
  explicit_bzero(secret.data(), secret.capacity());
  secret.clear();
}

}  // namespace quorvel::desktop
