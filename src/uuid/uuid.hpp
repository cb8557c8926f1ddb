#pragma once
// Identifier texts. Every identifier the program stores or names a file with is a UUID in its
// canonical form: 36 characters, lower-case hexadecimal, hyphenated 8-4-4-4-12. Pure functions;
// any thread.

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quorvel {

// Reads a UUID in one of its four standard text forms, hexadecimal digits in either case:
// 32 digits; hyphenated (36); hyphenated in braces (38); "urn:uuid:" (prefix in any case)
// followed by the hyphenated form (45). Nothing else: no trimming, no braces around 32 digits.
// Returns the canonical form, or nothing.
std::optional<std::string> parse_uuid(std::string_view text);

// Trims Unicode white space at both ends, then reads the text as parse_uuid does. Fails with
// invalid_argument "{label} 형식이 올바르지 않습니다.".
Result<std::string> normalize_uuid(std::string_view text, std::string_view label);

// A new random (version 4, RFC 4122 variant) UUID in canonical form, from the system's
// cryptographic random source.
std::string new_uuid_v4();

}  // namespace quorvel
