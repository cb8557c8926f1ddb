#include "test_support/test_lookup.hpp"

#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace quorvel::test_support::hanging_lookup {
namespace {

std::mutex mutex;
std::condition_variable released_cv;
bool released = false;  // guarded by mutex
int lookups = 0;        // guarded by mutex

}  // namespace

int running() {
  std::lock_guard lock(mutex);
  return lookups;
}

void release() {
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
}

}  // namespace quorvel::test_support::hanging_lookup

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  namespace h = quorvel::test_support::hanging_lookup;
  if (node && std::strcmp(node, h::kHost) == 0) {
    std::unique_lock lock(h::mutex);
    ++h::lookups;
    h::released_cv.wait_for(lock, std::chrono::seconds(10), [] { return h::released; });
    --h::lookups;
    return EAI_AGAIN;
  }
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  // The address in place of the name, looked up by the real function so that freeaddrinfo()
  // frees what it returns.
  if (node && strcasecmp(node, "localhost") == 0) node = quorvel::test_support::kLocalhostAddress;
  return real(node, service, hints, res);
}
