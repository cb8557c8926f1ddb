/*
 * Puts an EVP_CIPHER_fetch into the test binary that returns null for a hidden name, compared
 * without regard to case, and hands other calls to the next definition in library search order.
 * Constructor and destructor fill and clear the one process-wide list it consults.
 */
#include "net/testing/hidden_ciphers.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <mutex>

namespace quorvel::net::testing {
namespace {

std::mutex mutex;
std::vector<std::string> hidden;  // guarded by mutex

bool is_hidden(const char* name) {
  if (!name) return false;
  std::lock_guard lock(mutex);
  return std::any_of(hidden.begin(), hidden.end(),
                     [&](const std::string& h) { return strcasecmp(h.c_str(), name) == 0; });
}

}  // namespace

HiddenCiphers::HiddenCiphers(std::vector<std::string> names) {
  std::lock_guard lock(mutex);
  hidden = std::move(names);
}

HiddenCiphers::~HiddenCiphers() {
  std::lock_guard lock(mutex);
  hidden.clear();
}

}  // namespace quorvel::net::testing

extern "C" EVP_CIPHER* EVP_CIPHER_fetch(OSSL_LIB_CTX* ctx, const char* algorithm,
                                        const char* properties) {
  if (quorvel::net::testing::is_hidden(algorithm)) return nullptr;
  using Fetch = EVP_CIPHER* (*)(OSSL_LIB_CTX*, const char*, const char*);
  // RTLD_NEXT skips this definition; a plain lookup could find it again and recurse.
  static const auto real = reinterpret_cast<Fetch>(dlsym(RTLD_NEXT, "EVP_CIPHER_fetch"));
  return real(ctx, algorithm, properties);
}
