#include "live/live_protocol.hpp"

#include <nlohmann/json.hpp>

#include "live/live_config.hpp"
#include "log/log.hpp"

namespace quorvel::live {

using nlohmann::json;

// Division rounds down: 5000 / 120 gives 41. Below 240 ms the result is 1 anyway, and the early
// return also keeps zero and negative durations from giving an empty backlog.
std::size_t backlog_capacity(LiveConfig::Duration backlog) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(backlog).count();
  if (ms < 240) return 1;
  return static_cast<std::size_t>(ms / 120);
}

std::string live_address(std::string_view server, std::string_view encounter_id) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  std::string base;
  if (server.substr(0, kHttps.size()) == kHttps) {
    base = "wss://" + std::string(server.substr(kHttps.size()));
  } else {
    while (server.substr(0, kHttp.size()) == kHttp) server.remove_prefix(kHttp.size());
    base = "ws://" + std::string(server);
  }
  return base + "/api/v1/encounters/" + std::string(encounter_id) + "/live";
}

namespace {
// json sorts object keys, so the order in the initialisers below does not matter. Without the
// replace handler, dump throws on invalid UTF-8.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace

std::string auth_text(std::string_view token) {
  return compact(json{{"token", std::string(token)}, {"type", "auth"}});
}

// A double zero would be written as 0.0, hence the separate integer for sample 0. Sample 1920
// gives 1920 / 16000 = 0.12.
std::string start_text(std::uint64_t start_sample) {
  json position = start_sample == 0 ? json(0)
                                    : json(static_cast<double>(start_sample) / kSampleRate);
  return compact(json{{"position_sec", position}, {"sample_rate", kSampleRate}, {"type", "start"}});
}

std::string pause_text() { return R"({"type":"pause"})"; }
std::string resume_text() { return R"({"type":"resume"})"; }
std::string stop_text() { return R"({"type":"stop"})"; }

namespace {

// nlohmann's parse error quotes what it read ("last read: '...'"); keep everything else of it.
std::string without_input(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr std::string_view kExpected = "'; expected ";
  auto at = what.find(kLastRead);
  if (at == std::string_view::npos) return std::string(what);
  std::string out(what.substr(0, at));
  // Searching from the end finds the parser's own phrase even if the quoted input contains the
  // same words. With an empty quote, one apostrophe both opens and closes it, so the two patterns
  // may overlap by one character, which the - 1 allows.
  auto expected = what.rfind(kExpected);
  if (expected != std::string_view::npos && expected >= at + kLastRead.size() - 1) {
    out += what.substr(expected + 1);
  }
  return out;
}

}  // namespace

bool forward_server_text(std::string_view text, EventSink& events) {
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    log::warn(log::kLive, "서버가 JSON이 아닌 글을 보냈습니다: {}", without_input(e.what()));
    return false;
  }
  events.emit(events::LiveMessage{std::string(text)});
  if (!parsed.is_object()) return false;
  auto type = parsed.find("type");
  // The string check has to come first, because get_ref throws when the value has another type.
  return type != parsed.end() && type->is_string() && type->get_ref<const std::string&>() == "ready";
}

bool parse_endpoint(std::string_view url, LiveEndpoint& out) {
  // Filled separately and moved to out at the end, so a refused address leaves out untouched.
  LiveEndpoint e;
  if (url.substr(0, 6) == "wss://") {
    e.tls = true;
    url.remove_prefix(6);
  } else if (url.substr(0, 5) == "ws://") {
    url.remove_prefix(5);
  } else {
    return false;
  }
  auto end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  // User information before the last @ is dropped here, ahead of both host_header and host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  e.host_header = std::string(authority);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    e.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    e.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (e.host.empty()) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // A query directly after the host gets a slash in front: "?a=1" becomes "/?a=1".
  e.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  out = std::move(e);
  return true;
}

}  // namespace quorvel::live
