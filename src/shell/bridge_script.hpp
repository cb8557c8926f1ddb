#pragma once
// The page-side bridge, injected into every page at document start before the page's scripts:
//
//   window.__QUORVEL__.invoke(command, args = {})   → Promise of the answer: the parsed JSON
//       value, or an ArrayBuffer for a raw-bytes answer; rejects with the error text (a string).
//       `args` may be an ArrayBuffer or a typed array to send raw bytes.
//   window.__QUORVEL__.listen(event, handler)       → Promise of an unlisten function; the handler
//       receives {event, payload} with the payload parsed from its JSON.
//   window.__QUORVEL__.unlisten(event, handler)     → Promise; removes that handler.
//
// Commands travel as fetch POST requests to ipc://localhost/{command}; events arrive through the
// non-enumerable window.__QUORVEL_DELIVER__(name, payload_text).

#include <string_view>

namespace quorvel::shell {

std::string_view bridge_script();

}  // namespace quorvel::shell
