/*
 * Checks address clean-up through a table of inputs with their normal form or refusal, and the
 * layout of a recording's path.
 */
#include "upload/server_address.hpp"

#include <gtest/gtest.h>

namespace quorvel::upload {
namespace {

TEST(NormalizeServerUrl, CleansOrRefuses) {
  struct Row {
    const char* text;
    const char* normal;  // nullptr: refused
  };
  const Row rows[] = {
      {"  https://clinic.example/api/v1///  ", "https://clinic.example"},
      {"https://clinic.example/api/v1/api/v1", "https://clinic.example/api/v1"},
      {"http://10.0.0.5:8080/", "http://10.0.0.5:8080"},
      {"https://h/base/path", "https://h/base/path"},
      {"https://h/API/V1", "https://h/API/V1"},
      {"\xE3\x80\x80https://h\xC2\xA0", "https://h"},
      {"HTTPS://clinic.example", nullptr},
      {"clinic.example", nullptr},
      {"https://", nullptr},
      {"http:///", nullptr},
      {"https:///api/v1", nullptr},
      {"https://cli nic", nullptr},
      {"https://a\xE2\x80\x83z", nullptr},
      {"ftp://h", nullptr},
      {"", nullptr},
  };
  for (const Row& row : rows) {
    auto r = normalize_server_url(row.text);
    if (row.normal) {
      ASSERT_TRUE(r) << row.text;
      EXPECT_EQ(*r, row.normal);
    } else {
      ASSERT_FALSE(r) << row.text;
      // Compares the whole error, so a change of its text fails here too.
      EXPECT_EQ(r.error(), (AppError{ErrorCode::invalid_argument,
                                     "서버 주소가 올바르지 않습니다. https://로 시작하는 주소를 "
                                     "설정에서 확인해 주세요."}));
    }
  }
}

TEST(RecordingPath, PutsTheEncounterFirst) {
  EXPECT_EQ(recording_path("/data", "A", "B"), std::filesystem::path("/data/recordings/rec_A_B.wav"));
}

}  // namespace
}  // namespace quorvel::upload
