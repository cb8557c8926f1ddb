#pragma once
// Hands an address to the user's default handler for its scheme (browser, mail program,
// dialler) through GIO, never through a shell. Only http, https, mailto and tel addresses are
// handed on.
// Any thread; GIO starts the handler as a separate process and does not wait for it.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorvel::opener {

// http, https, mailto, tel, in any letter case.
bool is_openable_uri(std::string_view uri);

// The error is the reason: a refused scheme, or GIO's message when no handler could be started.
tl::expected<void, std::string> open_uri(std::string_view uri);

}  // namespace quorvel::opener
