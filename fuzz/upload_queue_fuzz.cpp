// The queue file reader: any text either reads as a queue or gives a reason. A queue that reads
// is written and read back to the same items, and writing those gives the same text again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "upload/upload_queue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::upload;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = parse_queue_file(text);
  if (!first) {
    FUZZ_CHECK(!first.error().empty());
    return 0;
  }
  const std::string written = queue_file_text(*first);
  const auto second = parse_queue_file(written);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(*second == *first);
  FUZZ_CHECK(queue_file_text(*second) == written);
  return 0;
}
