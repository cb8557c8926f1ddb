/*
 * Checks that a full manifest is read field by field and that incomplete or unfit ones are
 * refused.
 */
#include "update/release_manifest.hpp"

#include <gtest/gtest.h>

namespace quorvel::update {
namespace {

TEST(ReleaseManifest, ReadsVersionPackageAndSignature) {
  // In the raw string, \n is a JSON escape, so the parsed signature must hold real line breaks.
  auto m = parse_release_manifest(
      R"({"version":"0.1.11","url":"https://updates.example/quorvel-0.1.11",
          "signature":"untrusted comment: x\nRUQ\ntrusted comment: y\nZ\n","notes":"ignored"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version.to_string(), "0.1.11");
  EXPECT_EQ(m->url, "https://updates.example/quorvel-0.1.11");
  EXPECT_EQ(m->signature, "untrusted comment: x\nRUQ\ntrusted comment: y\nZ\n");
}

TEST(ReleaseManifest, RefusesUnusableManifests) {
  // Most entries have a single defect, so a check that is dropped shows up as its own failure.
  // "[]" is valid JSON but not an object.
  const char* bad[] = {
      "",
      "[]",
      R"({"url":"https://a/b","signature":"s"})",
      R"({"version":"0.1","url":"https://a/b","signature":"s"})",
      R"({"version":11,"url":"https://a/b","signature":"s"})",
      R"({"version":"0.1.11","url":"http://a/b","signature":"s"})",
      R"({"version":"0.1.11","url":"file:///etc/passwd","signature":"s"})",
      R"({"version":"0.1.11","url":"https://","signature":"s"})",
      R"({"version":"0.1.11","url":"https://a/b"})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_release_manifest(text)) << text;
}

}  // namespace
}  // namespace quorvel::update
