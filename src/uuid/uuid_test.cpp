/*
 * Checks that accepted spellings of one identifier meet in the same canonical text, that near
 * misses are refused, and that generated identifiers survive being parsed again. The reading tests
 * compare against one shared constant, so a change of its digits must be repeated in the inputs.
 */
#include "uuid/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

constexpr const char* kCanonical = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(ParseUuid, AcceptsTheFourFormsInEitherCase) {
  const char* accepted[] = {
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
      "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",
      "{0a1b2c3d-4e5f-4A6B-8c7d-9e0f1a2b3c4d}",
      "urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "URN:UUID:0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
  };
  for (const char* text : accepted) {
    EXPECT_EQ(parse_uuid(text), std::optional<std::string>(kCanonical)) << text;
  }
}

TEST(ParseUuid, RefusesEverythingElse) {
  // Some of these fail on length alone, such as 37 characters with a single brace. Others keep a
  // valid length and must be caught further in: the misplaced hyphen puts a digit at position 8,
  // and "uri:" has the 45 characters of the urn form.
  const char* refused[] = {
      "",
      "0a1b2c3d-4e5f-4a6b-8c7d9e0f1a2b3c4d",     // a hyphen missing
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g",    // not hex
      "{0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d}",      // braces around 32 digits
      " 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",   // not trimmed here
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}",   // one brace
      "0a1b2c3d4-e5f-4a6b-8c7d-9e0f1a2b3c4d",    // hyphen misplaced
      "urn:uuid:0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",
      "uri:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b 3c4",
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d0",
  };
  for (const char* text : refused) {
    EXPECT_EQ(parse_uuid(text), std::nullopt) << text;
  }
}

TEST(NormalizeUuid, TrimsUnicodeSpaceAndNamesTheLabelOnRefusal) {
  // The last three bytes are U+3000, the ideographic space, which an ASCII-only trim would leave
  // in place.
  EXPECT_EQ(normalize_uuid("\t {0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}\n\xE3\x80\x80", "진료 ID"),
            Result<std::string>(kCanonical));
  // The inner space stands where the hyphen at position 13 belongs; the length is still 36, so the
  // refusal comes from the digit check.
  auto refused = normalize_uuid("0a1b2c3d-4e5f 4a6b-8c7d-9e0f1a2b3c4d", "녹음 ID");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (AppError{ErrorCode::invalid_argument, "녹음 ID 형식이 올바르지 않습니다."}));
}

TEST(NewUuidV4, IsCanonicalVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_uuid_v4();
    // Parsing back to the same text also proves the 36-character length that the indexing below
    // relies on.
    ASSERT_EQ(parse_uuid(id), std::optional<std::string>(id));
    // With hyphens at 8, 13, 18 and 23, position 14 holds the version digit and 19 the variant
    // digit.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace quorvel
