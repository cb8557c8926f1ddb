#pragma once
// Microphone identifiers: "{host}:{endpoint}", where the host is the audio layer's host
// identifier ("pulse" here) and the endpoint the layer's own name of the device. The endpoint
// part is never interpreted: it is only compared as a whole with the listed devices, so a
// device_id from the page never reaches the sound server unchecked.

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quorvel::capture {

inline constexpr std::string_view kHostId = "pulse";

std::string device_identifier(std::string_view host, std::string_view endpoint);

// What a device_id asks for: the default device (no endpoint) or one endpoint of `host`.
struct DeviceChoice {
  std::optional<std::string> endpoint;
};

// Absent, empty or blank (Unicode white space only): the default device. Otherwise split at the first colon; the host part
// must equal `host` ignoring ASCII case. Anything else is device_not_found.
Result<DeviceChoice> parse_device_id(const std::optional<std::string>& device_id,
                                     std::string_view host);

AppError device_not_found_error();
AppError no_microphone_error();

}  // namespace quorvel::capture
