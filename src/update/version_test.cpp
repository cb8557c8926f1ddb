/*
 * Checks version parsing and ordering against tables of texts. The first test covers accepted and
 * refused forms and one round trip through to_string; the second parses pairs listed older first
 * and compares them.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

namespace quorvel::update {
namespace {

TEST(Version, ReadsOnlySemanticVersions) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.1.10", true},       {"1.2.3-rc.1", true}, {"1.2.3-rc.1+build.5", true},
      {"1.2.3+20260101", true}, {"v1.2.3", false},  {"1.2", false},
      {"1.2.3.4", false},     {"01.2.3", false},    {"1.2.3-01", false},
      {"1.2.3-", false},      {"1.2.3-a..b", false}, {" 1.2.3", false},
      {"", false},            {"1.2.x", false},     {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) {
    // The text is printed on failure, since the loop alone would not tell which row broke.
    EXPECT_EQ(Version::parse(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(Version::parse("1.2.3-rc.1+b.5")->to_string(), "1.2.3-rc.1+b.5");
}

TEST(Version, ComparesByPrecedenceNotAsText) {
  // Each row: older < newer.
  const char* ordered[][2] = {
      {"0.1.9", "0.1.10"},          {"0.1.10", "0.2.0"},        {"0.9.99", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},     {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},      {"2.0.0", "10.0.0"},
  };
  for (const auto& row : ordered) {
    auto older = *Version::parse(row[0]);
    auto newer = *Version::parse(row[1]);
    // Both directions are checked, so an ordering that answers "less" whatever the operands cannot
    // pass.
    EXPECT_LT(older, newer) << row[0] << " < " << row[1];
    EXPECT_GT(newer, older) << row[1] << " > " << row[0];
  }
  // Equality goes through the same comparison, so differing build metadata still counts as equal.
  EXPECT_EQ(*Version::parse("1.0.0+a"), *Version::parse("1.0.0+b"));
}

}  // namespace
}  // namespace quorvel::update
