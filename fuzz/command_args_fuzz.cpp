// The commands' argument reader over any payload: JSON text from the page, or raw bytes.
// Every record reads or gives its rejection text; a rejection always carries the common prefix.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "lib/command_args.hpp"

namespace {

using namespace quorvel;

constexpr std::string_view kPrefix = "명령 인자가 올바르지 않습니다. (";

template <class Args>
void read_as(const shell::Payload& payload) {
  const auto read = read_args<Args>(payload);
  if (!read) FUZZ_CHECK(read.error().starts_with(kPrefix) && read.error().ends_with(")"));
}

void read_all(const shell::Payload& payload) {
  read_as<NoArgs>(payload);
  read_as<DeviceArgs>(payload);
  read_as<RecordingStartArgs>(payload);
  read_as<ServerArgs>(payload);
  read_as<ClientArgs>(payload);
  read_as<FileArgs>(payload);
  read_as<TextArgs>(payload);
  read_as<OnTopArgs>(payload);
  read_as<SavedLogin>(payload);
  read_as<FinishArgs>(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_discarded()) read_all(shell::Payload{std::move(json)});
  read_all(shell::Payload{shell::Bytes(data, data + size)});
  return 0;
}
