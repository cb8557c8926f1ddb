/*
 * Runs the saving code on real temporary folders and reads the results back by separate means: a
 * small chunk walker for the file's structure and libpng's reader for its pixels. A synthetic
 * picture whose bytes encode their own coordinates feeds the clamping, saving and failure cases,
 * so a wrong offset or channel order shows up as a wrong number. The cases go from clamping
 * through a full save to refusals, failed writes and the age sweep. Each builds its own data, so
 * they can run in any order.
 */
#include "screen_capture/save_png.hpp"

#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace quorvel::screen_capture {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A 6 × 4 picture whose every byte tells its place: R = x, G = y, B = 100 + x + y, A = 255 - x.
MonitorShot numbered_shot() {
  // Both size pairs agree, which is also how capture_monitors hands out its shots.
  MonitorShot shot;
  shot.width = shot.image_width = 6;
  shot.height = shot.image_height = 4;
  for (std::uint8_t y = 0; y < 4; ++y) {
    for (std::uint8_t x = 0; x < 6; ++x) {
      // Rows follow each other without padding, 6 × 4 × 4 = 96 bytes in all; pixel (5, 3) is 5, 3,
      // 108, 250. The casts are required: the sums are int, and a braced list refuses the
      // narrowing.
      shot.rgba.insert(shot.rgba.end(), {x, y, std::uint8_t(100 + x + y), std::uint8_t(255 - x)});
    }
  }
  return shot;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// the signature check then reports.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The chunk types of a PNG file in order.
std::vector<std::string> chunk_types(const std::string& png) {
  std::vector<std::string> types;
  // The signature fills the first 8 bytes. Each chunk after it is a 4-byte big-endian length, a
  // 4-byte type, the data and a 4-byte checksum.
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    // The top byte is widened before its shift, because 128 or more shifted by 24 would not fit an
    // int.
    const std::size_t length = (std::size_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    types.push_back(png.substr(at + 4, 4));
    // The length counts the data alone, so 12 is added for the other three fields: IHDR with its
    // 13 data bytes moves the position from 8 to 33.
    at += 12 + length;
  }
  return types;
}

// Decodes an RGBA PNG with libpng's simplified reader.
std::vector<std::uint8_t> decode(const fs::path& path, std::uint32_t& w, std::uint32_t& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // A failed read returns no pixels and leaves w and h as the caller set them; the caller starts
  // them at 0, so its size assertions stop the test.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // The format must be set before the buffer is sized, since PNG_IMAGE_SIZE depends on it. libpng
  // converts to it whatever the file holds, so the stored colour type needs its own check.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  w = image.width;
  h = image.height;
  return pixels;
}

TEST(SaveCapturePng, CutsTheRegionAtThePicturesEdges) {
  const MonitorShot shot = numbered_shot();
  struct Case {
    const char* name;
    PixelRegion region;
    std::optional<PixelRegion> cut;
  };
  // In the 6 × 4 picture the second region keeps 6 - 4 = 2 columns and 4 - 2 = 2 rows. In the last
  // one 4294967295 + 10 would come out as 9 in 32 bits, a plausible right edge for a region that
  // starts far outside.
  const Case cases[] = {
      {"2 x 2 at the top-left", {0, 0, 2, 2}, PixelRegion{0, 0, 2, 2}},
      {"past the right and bottom", {4, 2, 10, 10}, PixelRegion{4, 2, 2, 2}},
      {"x at the width", {6, 0, 2, 2}, std::nullopt},
      {"y at the height", {0, 4, 2, 2}, std::nullopt},
      {"x + width would wrap", {4294967295u, 0, 10, 2}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_region(shot, c.region), c.cut) << c.name;
}

TEST(SaveCapturePng, WritesTheCutOutAsAPrivateRgbaPngWithOnlyTheThreeChunks) {
  TempDir dir;
  const MonitorShot shot = numbered_shot();
  auto saved = save_capture_png(dir.path(), shot, {4, 2, 10, 10});
  // Has to stop the test here: everything below dereferences the result.
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->width, 2u);
  EXPECT_EQ(saved->height, 2u);
  const fs::path file = saved->file_path;
  EXPECT_EQ(file.parent_path(), dir.path() / "captures");
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex(R"(cap_\d{8}_\d{6}_[0-9a-f]{8}\.png)")))
      << file;
  // Compared as text, so the order of the keys is checked along with the values.
  EXPECT_EQ(saved->to_json().dump(), R"({"file_path":")" + file.string() +
                                         R"(","width":2,"height":2})");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions; equality rules out any access
  // for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string png = read_all(file);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const auto types = chunk_types(png);
  // An encoder may split the pixel data over several IDAT chunks, so the count is only a lower
  // bound and everything between first and last must be IDAT.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT");
  // Offset 24 skips the 8-byte signature, the length and type of IHDR, and the 4-byte width and
  // height.
  EXPECT_EQ(png[8 + 8 + 8], 8);   // bit depth
  EXPECT_EQ(png[8 + 8 + 9], 6);   // colour type RGBA

  std::uint32_t w = 0, h = 0;
  auto pixels = decode(file, w, h);
  ASSERT_EQ(w, 2u);
  ASSERT_EQ(h, 2u);
  // Row by row, pixels (4, 2), (5, 2), (4, 3) and (5, 3). The first has blue 100 + 4 + 2 = 106 and
  // alpha 255 - 4 = 251.
  const std::vector<std::uint8_t> expected = {4, 2, 106, 251, 5, 2, 107, 250,
                                              4, 3, 107, 251, 5, 3, 108, 250};
  EXPECT_EQ(pixels, expected);
  // Only the saved file: nothing of the temporary name is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "captures"), {}), 1);
}

TEST(SaveCapturePng, AnEmptyCutTouchesNothingAndAMissingFolderIsMadeAgain) {
  TempDir dir;
  auto outside = save_capture_png(dir.path(), numbered_shot(), {6, 0, 2, 2});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), (AppError{ErrorCode::invalid_argument, "고른 영역이 화면 밖입니다."}));
  // The refusal must come before the folder is made; its absence here also forces the next save to
  // create it.
  EXPECT_FALSE(fs::exists(dir.path() / "captures"));
  EXPECT_TRUE(save_capture_png(dir.path(), numbered_shot(), {0, 0, 2, 2}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "captures"));
}

TEST(SaveCapturePng, FailuresToMakeTheFolderOrWriteAreIoErrors) {
  TempDir dir;
  // A regular file in the place of the data folder makes creating a folder below it fail even for
  // root, whom missing permissions would not stop.
  const fs::path not_a_folder = dir.path() / "file";
  std::ofstream(not_a_folder) << "x";
  auto no_folder = save_capture_png(not_a_folder, numbered_shot(), {0, 0, 2, 2});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().code, ErrorCode::io);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // system's text after the bracket may vary.
  EXPECT_EQ(no_folder.error().message.rfind("캡처를 저장할 폴더를 만들 수 없습니다. (", 0), 0u)
      << no_folder.error().message;

  // The last buffered bytes fail to reach the device.
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  const MonitorShot shot = numbered_shot();
  auto written = write_png(full, shot.rgba.data(), 6, 4);
  // A picture this small may still sit in the stdio buffer when write_png returns, so the error
  // can surface in either call; the case needs just one of them to fail.
  const bool flushed = std::fflush(full) == 0;
  std::fclose(full);
  EXPECT_FALSE(written && flushed);
}

TEST(SaveCapturePng, SweepDeletesOnlyOldCapFilesByTheirExactName) {
  TempDir dir;
  // One fixed time serves both for setting the ages and for the sweep, so the 86,400 s boundary is
  // exact however slowly the test runs.
  const auto now = fs::file_time_type::clock::now();
  using std::chrono::seconds;
  struct Case {
    const char* name;
    fs::file_time_type::duration age;
    bool folder;
    bool stays;
  };
  // The first two rows sit one second apart around the limit: an age of exactly 86,400 s stays.
  // The old directory with a matching name checks that only files are deleted.
  const Case cases[] = {
      {"cap_old.png", seconds(86'401), false, false},
      {"cap_day.png", seconds(86'400), false, true},
      {"cap_future.png", -seconds(60), false, true},
      {"CAP_old.png", seconds(90'000), false, true},
      {"cap_old.PNG", seconds(90'000), false, true},
      {"cap_old.jpg", seconds(90'000), false, true},
      {"cap_dir.png", seconds(90'000), true, true},
      {".cap_0123.png.part", seconds(86'401), false, false},
      {".cap_4567.png.part", seconds(3'600), false, true},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.name;
    if (c.folder) {
      fs::create_directory(path);
    } else {
      std::ofstream(path) << "x";
    }
    // Set last, because writing the file would give it a fresh time again.
    fs::last_write_time(path, now - c.age);
  }
  sweep_old_captures(dir.path(), now);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), c.stays) << c.name;
}

}  // namespace
}  // namespace quorvel::screen_capture
