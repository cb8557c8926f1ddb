#pragma once
// Trimming and testing for Unicode white space (the White_Space property) in UTF-8 text.
// Bytes that are not valid UTF-8 are never white space. Pure; any thread.

#include <string_view>

namespace quorvel {

// The text without the white space at both ends.
std::string_view trim_white_space(std::string_view text);
// True when some character of the text is white space.
bool contains_white_space(std::string_view text);

}  // namespace quorvel
