/*
 * Checks that joining keeps colons in the endpoint and that parsing tells apart three results: the
 * default device, a named endpoint and device_not_found.
 */
#include "capture/device_id.hpp"

#include <gtest/gtest.h>

namespace quorvel::capture {
namespace {

TEST(DeviceId, JoinsHostAndEndpointWithAColon) {
  EXPECT_EQ(device_identifier(kHostId, "alsa_input.usb-mic"), "pulse:alsa_input.usb-mic");
  EXPECT_EQ(device_identifier("pulse", "a:b"), "pulse:a:b");
}

TEST(DeviceId, ParsesTheIdentifiersThePageMaySend) {
  struct Case {
    std::optional<std::string> id;
    std::optional<std::optional<std::string>> endpoint;  // outer empty: device_not_found
  };
  // Put into a Case, this becomes an engaged outer value around an empty inner one: success with
  // the default device. A plain std::nullopt in the table leaves the outer one empty and so
  // expects the error.
  const std::optional<std::string> kDefault;
  const std::vector<Case> cases = {
      {std::nullopt, kDefault},
      {"", kDefault},
      {"   ", kDefault},
      {"\t\n \u3000", kDefault},
      {"pulse:mic", std::string("mic")},
      {"PULSE:mic", std::string("mic")},
      {"  pulse:mic  ", std::string("mic")},
      {"\u00a0pulse:mic\u3000", std::string("mic")},
      {"pulse:mic:2", std::string("mic:2")},
      {"pulse: mic", std::string(" mic")},
      {"pulse:", std::string("")},
      {"mic", std::nullopt},
      {"alsa:mic", std::nullopt},
      {"pulsex:mic", std::nullopt},
      {":mic", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("<null>"));
    const auto got = parse_device_id(c.id, kHostId);
    if (!c.endpoint) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), device_not_found_error());
    } else {
      // ASSERT ends the test here on failure, as the next line may read got only when it holds a
      // value.
      ASSERT_TRUE(got);
      EXPECT_EQ(got->endpoint, *c.endpoint);
    }
  }
}

}  // namespace
}  // namespace quorvel::capture
