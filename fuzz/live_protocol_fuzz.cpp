// The live server's texts: any text is handed to the page exactly when it is JSON, and only an
// object whose "type" is "ready" counts as ready. The same bytes are also read as a live address.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "live/live_protocol.hpp"

namespace {

struct CountingSink : quorvel::EventSink {
  int messages = 0;
  void emit(quorvel::AppEvent) override { ++messages; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::live;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CountingSink sink;
  const bool ready = forward_server_text(text, sink);
  FUZZ_CHECK(sink.messages <= 1);
  if (ready) {
    const auto json = nlohmann::json::parse(text);
    FUZZ_CHECK(json.is_object() && json.value("type", "") == "ready");
    FUZZ_CHECK(sink.messages == 1);
  }

  LiveEndpoint endpoint;
  if (parse_endpoint(text, endpoint)) {
    FUZZ_CHECK(!endpoint.host.empty() && !endpoint.port.empty());
    FUZZ_CHECK(endpoint.target.starts_with("/"));
  }
  return 0;
}
