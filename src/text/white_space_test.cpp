#include "text/white_space.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(WhiteSpace, TrimsAndFindsMultiByteSpaceButNotBrokenBytes) {
  struct Case {
    std::string text, trimmed;
    bool contains;
  };
  const Case cases[] = {
      {"  a b  ", "a b", true},
      {"\xC2\xA0x\xE2\x80\xA8", "x", true},   // no-break space, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", false},  // zero-width space is not white space
      {"x\xC2", "x\xC2", false},              // truncated sequence stays
      {"\xA0x", "\xA0x", false},              // lone continuation byte
      {"", "", false},
      {"   ", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(contains_white_space(c.text), c.contains) << c.text;
  }
}

}  // namespace
}  // namespace quorvel
