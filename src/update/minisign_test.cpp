/*
 * Runs the parser and the verifier on keys and signatures from the real minisign program. The
 * suite makes two key pairs once, and the tests derive damaged variants from good signature files
 * to see that they are refused.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "update/test_keys.hpp"

namespace quorvel::update {
namespace {

using testing::read_text;
using testing::SigningKey;
using testing::write_text;

// The key pairs are shared by the whole suite because making one starts an external program. Tests
// must therefore leave them as they are.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new net::testing::TempDir();
    release_ = new SigningKey(SigningKey::create(dir_->path(), "release"));
    other_ = new SigningKey(SigningKey::create(dir_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete release_;
    delete dir_;
  }

  // Replaces the line at zero-based `index` and keeps the newlines: "a\nb\n" with index 1 and "X"
  // gives "a\nX\n". The <= in the loop also visits the empty piece after a final newline.
  static std::string replace_line(const std::string& text, int index, const std::string& line) {
    std::string out;
    std::size_t start = 0;
    for (int i = 0; start <= text.size(); ++i) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out += (i == index ? line : text.substr(start, end - start));
      if (end < text.size()) out += '\n';
      start = end + 1;
    }
    return out;
  }

  static net::testing::TempDir* dir_;
  static SigningKey* release_;
  static SigningKey* other_;
};

net::testing::TempDir* Minisign::dir_ = nullptr;
SigningKey* Minisign::release_ = nullptr;
SigningKey* Minisign::other_ = nullptr;

TEST_F(Minisign, ReadsTheConfiguredKeyForm) {
  auto configured = release_->configured_pubkey();
  // 152 Base64 characters stand for 112 to 114 bytes, the whole key file and not just its key
  // line.
  EXPECT_EQ(configured.size(), 152u);
  auto key = parse_public_key(configured);
  ASSERT_TRUE(key) << key.error();
  auto from_file = parse_public_key_file(read_text(release_->pub));
  ASSERT_TRUE(from_file);
  EXPECT_EQ(key->key, from_file->key);
  EXPECT_EQ(key->key_id, from_file->key_id);

  for (const char* bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldR"}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
  // The key line is valid Base64 but gives 2 bytes, so the length check for 42 refuses it.
  EXPECT_FALSE(parse_public_key_file("untrusted comment: x\nRWQ=\n"));
}

TEST_F(Minisign, AcceptsOnlyIntactFilesSignedByTheKey) {
  auto file = dir_->path() / "package";
  const std::string content = "the new program\n" + std::string(5000, 'x');
  write_text(file, content);
  const auto prehashed = release_->sign(file, false, "quorvel 0.1.11");
  // The bytes 'E','D' start with "RU" in Base64 and 'E','d' with "RW", so this tells the two
  // algorithms apart.
  ASSERT_NE(prehashed.find("\nRU"), std::string::npos) << "minisign's default is prehashed";
  const auto legacy = release_->sign(file, true, "quorvel 0.1.11");
  const auto by_other = other_->sign(file);
  std::string flipped = content;
  // Turns one 'x' into 'y' and leaves the length unchanged.
  flipped[100] ^= 0x01;

  auto lines = [](const std::string& sig) {
    std::vector<std::string> out;
    std::size_t start = 0, end;
    while ((end = sig.find('\n', start)) != std::string::npos) {
      out.push_back(sig.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  auto sig_line = lines(prehashed)[1];

  // The changed trusted comment still has a good signature over the data, so only the global
  // signature can catch it. The signature line cut to 60 characters still decodes, to 45 bytes,
  // and fails the length check for 74.
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    bool valid;
  } cases[] = {
      {"prehashed", prehashed, content, true},
      {"legacy", legacy, content, true},
      {"one byte changed, prehashed", prehashed, flipped, false},
      {"one byte changed, legacy", legacy, flipped, false},
      {"signed by another key", by_other, content, false},
      {"trusted comment changed", replace_line(prehashed, 2, "trusted comment: quorvel 9.9.9"),
       content, false},
      {"truncated signature line", replace_line(prehashed, 1, sig_line.substr(0, 60)), content,
       false},
      {"global signature missing", replace_line(prehashed, 3, ""), content, false},
      {"empty", "", content, false},
  };
  auto key = *parse_public_key(release_->configured_pubkey());
  for (const auto& c : cases) {
    auto result = verify_minisign(key, c.signature, c.data);
    EXPECT_EQ(result.has_value(), c.valid) << c.name << ": " << (result ? "" : result.error());
    if (result) {
      EXPECT_EQ(*result, "quorvel 0.1.11") << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel::update
