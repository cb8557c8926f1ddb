#pragma once
// What travels on a recording's live WebSocket: the address, the client's text messages and the
// reading of the server's texts. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "events/app_event.hpp"

namespace quorvel::live {

inline constexpr std::uint32_t kSampleRate = 16000;

// "{server}/api/v1/encounters/{id}/live" with https:// turned into wss:// and any other address
// losing every leading http:// and getting ws://. `server` is a normalised server address,
// `encounter_id` the canonical identifier.
std::string live_address(std::string_view server, std::string_view encounter_id);

// Compact JSON objects with keys in byte order. Invalid UTF-8 in the token is replaced, never
// a failure.
std::string auth_text(std::string_view token);
// position_sec is the integer 0 at sample 0, else sample / 16000 in the shortest form that reads
// back as the same double, with at least one digit after the point.
std::string start_text(std::uint64_t start_sample);
std::string pause_text();
std::string resume_text();
std::string stop_text();

// Hands a server text to the page as a live message when it is JSON of any kind and tells
// whether it is the `ready` message (an object whose "type" is the string "ready"). A text that
// is not JSON is logged as a warning, with the reader's error but not the text itself (it may be
// a patient's words), and not handed on.
bool forward_server_text(std::string_view text, EventSink& events);

// The parts of a ws:// or wss:// address that opening a connection needs.
struct LiveEndpoint {
  bool tls = false;
  std::string host;         // without brackets for an IPv6 literal
  std::string port;         // as written, else "443" or "80"
  std::string host_header;  // host[:port] as the address writes it
  std::string target;       // the path (and query), at least "/"
};

// False for an address that is not ws:// or wss:// with a host.
bool parse_endpoint(std::string_view url, LiveEndpoint& out);

}  // namespace quorvel::live
