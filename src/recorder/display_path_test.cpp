/*
 * Compares display_path with tables of expected texts: one for the verbatim prefix, one for
 * ill-formed UTF-8, where the number of replacement characters matters as much as their place.
 */
#include "recorder/display_path.hpp"

#include <gtest/gtest.h>

namespace quorvel::recorder {
namespace {

TEST(DisplayPath, DropsTheVerbatimPrefixUnlessUncFollows) {
  // The prefix alone leaves an empty text, a lower-case "unc" does not protect the prefix, and
  // forward slashes do not form one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\\?\C:\data\rec.wav)", R"(C:\data\rec.wav)"},
      {R"(\\?\UNC\server\share\a.wav)", R"(\\?\UNC\server\share\a.wav)"},
      {R"(C:\data\rec.wav)", R"(C:\data\rec.wav)"},
      {R"(\\?\)", ""},
      {R"(\\?\unc\server\share)", R"(unc\server\share)"},
      {"//?/C:/x", "//?/C:/x"},
      {"/home/u/.local/share/dev.vantrel.quorvel/recordings/rec_a_b.wav",
       "/home/u/.local/share/dev.vantrel.quorvel/recordings/rec_a_b.wav"},
      {"/tmp/녹음.wav", "/tmp/녹음.wav"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(display_path(in), out) << in;
}

TEST(DisplayPath, ReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\uFFFD";
  // ED allows a second byte only up to 9F, so ED A0 80 fails at once and A0 and 80 then count as
  // strays: three replacements. The literal after \xff is split because "b" would otherwise be
  // read as a hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a\xff" "b", "/a" + r + "b"},
      {"/\xc3", "/" + r},                         // truncated two-byte sequence
      {"/\xe2\x82", "/" + r},                     // truncated three-byte: one replacement
      {"/\xe2\x82x", "/" + r + "x"},
      {"/\xc0\xaf", "/" + r + r},                 // overlong: lead and continuation apart
      {"/\xed\xa0\x80", "/" + r + r + r},         // surrogate
      {"/\xf4\x90\x80\x80", "/" + r + r + r + r}, // above U+10FFFF
      {"/\xf0\x9f\x8e\xa4", "/\xf0\x9f\x8e\xa4"}, // valid four-byte
      {"/\x80\x80", "/" + r + r},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(display_path(in), out) << in;
}

}  // namespace
}  // namespace quorvel::recorder
