/*
 * Runs label_matches over a table that fixes the edges of the star: it may stand for nothing, each
 * star in a pattern counts, and the text outside the stars must match in full, from the first
 * character to the last, with case respected.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

TEST(Permissions, LabelPatternsMatchAnyRunForAStar) {
  struct Case {
    std::string_view pattern, label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},          {"main", "main2", false},
      {"main", "Main", false},         {"capture-overlay-*", "capture-overlay-3-0", true},
      {"capture-overlay-*", "capture-overlay-", true},
      {"capture-overlay-*", "capture-overlay", false},
      {"capture-overlay-*", "xcapture-overlay-1", false},
      {"*", "", true},                 {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " " << c.label;
  }
}

}  // namespace
}  // namespace quorvel::shell
