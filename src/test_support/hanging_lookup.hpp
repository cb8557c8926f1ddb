#pragma once
// Test support only: a test binary that links this gets its own getaddrinfo. The name kHost then
// behaves like a name whose name server never answers: its lookup blocks until release() (at
// most 10 s). Every other name is looked up as usual. It covers lookups made by the binary's
// own code (Asio) and by shared libraries it loads (libcurl's resolver thread) alike.

namespace quorvel::test_support::hanging_lookup {

inline constexpr const char* kHost = "lookup-hangs.test";

// Lookups of kHost under way.
int running();
// Ends the lookups of kHost under way, and makes every later one fail at once.
void release();

}  // namespace quorvel::test_support::hanging_lookup
