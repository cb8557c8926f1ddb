#pragma once
// Test support only: a test binary that links this gets its own getaddrinfo, so that its name
// lookups do not depend on the machine's /etc/hosts or name servers. It covers lookups made by
// the binary's own code (Asio) and by shared libraries it loads (libcurl's resolver thread)
// alike:
//   - hanging_lookup::kHost behaves like a name whose name server never answers: its lookup
//     blocks until release() (at most 10 s);
//   - "localhost" is 127.0.0.1 alone, where the test peers listen (a machine may have no
//     /etc/hosts, or name ::1 first);
//   - every other name is looked up as usual.

namespace quorvel::test_support {

inline constexpr const char* kLocalhostAddress = "127.0.0.1";

namespace hanging_lookup {

inline constexpr const char* kHost = "lookup-hangs.test";

// Lookups of kHost under way.
int running();
// Ends the lookups of kHost under way, and makes every later one fail at once.
void release();

}  // namespace hanging_lookup
}  // namespace quorvel::test_support
