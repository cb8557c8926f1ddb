/*
 * Saves a region of a monitor's picture as a PNG file and clears out old captures on the way.
 * save_capture_png clamps the region, copies its rows into a tight buffer, sweeps the folder, and
 * has write_png encode into a temporary file in that folder. The file gets its final name only
 * after the data was flushed, synced and closed without error, so a partly written picture never
 * appears under a capture's name. After a failure the temporary file is removed.
 */
#include "screen_capture/save_png.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "recorder/display_path.hpp"
#include "uuid/uuid.hpp"

namespace quorvel::screen_capture {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "고른 영역이 화면 밖입니다.";
constexpr std::string_view kNoFolder = "캡처를 저장할 폴더를 만들 수 없습니다.";
constexpr std::string_view kNotSaved = "캡처를 저장하지 못했습니다.";
// One day; sweep_old_captures deletes only files older than this.
constexpr auto kMaxAge = std::chrono::seconds(86'400);
constexpr std::string_view kPartPrefix = ".cap_";
constexpr std::string_view kPartSuffix = ".png.part";

// Gives the written file its name, failing rather than replacing a file of that name.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL means that the file system does not support the flag, ENOSYS that the kernel lacks the
  // call. Other errors are final, among them EEXIST for a name already taken. The fallback keeps
  // the same rule, since link also fails when the target exists.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without that flag: a second link, then the temporary name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// Shared between write_png and the error callback through libpng's error pointer. It must outlive
// the encoder, and jump is valid only while encode is running.
struct PngFault {
  std::string text;
  std::jmp_buf jump;
};

// libpng requires that its error handler does not return. The text is stored before the jump,
// because the message cannot be passed along with it.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* fault = static_cast<PngFault*>(png_get_error_ptr(png));
  fault->text = message ? message : "PNG encoder error";
  std::longjmp(fault->jump, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Only trivially destructible locals live here: libpng leaves by longjmp.
bool encode(png_structp png, png_infop info, PngFault& fault, std::FILE* file,
            const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
            png_bytep* rows) {
  // setjmp returns 0 on the direct call and 1 when on_png_error jumps back, so a failure in any
  // libpng call below ends here.
  if (setjmp(fault.jump)) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  // Level 1 is zlib's fastest setting; it costs file size, not picture quality.
  png_set_compression_level(png, 1);
  for (std::uint32_t r = 0; r < height; ++r) {
    // libpng wants a pointer to each row. The cast only satisfies its non-const parameter type, as
    // writing does not change the pixels.
    rows[r] = const_cast<png_bytep>(rgba + std::size_t(r) * width * 4);
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
  return text;
}

}  // namespace

nlohmann::ordered_json CaptureResult::to_json() const {
  nlohmann::ordered_json j;
  j["file_path"] = file_path;
  j["width"] = width;
  j["height"] = height;
  return j;
}

// Cuts the region down to the picture. With a picture 1920 wide, x = 1900 and width = 100 give
// left 1900 and right 1920, so a width of 20. The sums use 64 bits because x + width could wrap
// around in 32. A region that is empty or wholly outside gives none.
std::optional<PixelRegion> clamp_region(const MonitorShot& shot, PixelRegion region) {
  const std::uint64_t left = std::min<std::uint64_t>(region.x, shot.image_width);
  const std::uint64_t top = std::min<std::uint64_t>(region.y, shot.image_height);
  const std::uint64_t right =
      std::min<std::uint64_t>(std::uint64_t(region.x) + region.width, shot.image_width);
  const std::uint64_t bottom =
      std::min<std::uint64_t>(std::uint64_t(region.y) + region.height, shot.image_height);
  if (right <= left || bottom <= top) return std::nullopt;
  return PixelRegion{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                     static_cast<std::uint32_t>(right - left),
                     static_cast<std::uint32_t>(bottom - top)};
}

// Works as far as it can and reports nothing: a folder that cannot be read ends the sweep, and a
// file whose time cannot be read is skipped, so a save never fails because of it.
void sweep_old_captures(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    auto named = [&](std::string_view prefix, std::string_view suffix) {
      // The length test comes first, since a name shorter than the suffix would make the
      // subtraction below wrap around.
      return name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // Saved captures, and the temporary files of saves that a crash cut short.
    if (!named("cap_", ".png") && !named(kPartPrefix, kPartSuffix)) continue;
    std::error_code time_ec;
    const auto written = it->last_write_time(time_ec);
    // A file dated in the future is left alone, for example after the clock was set back.
    if (time_ec || written > now) continue;
    // unlink removes files only, never a folder of that name.
    if (now - written > kMaxAge) ::unlink(it->path().c_str());
  }
}

// Encodes tightly packed RGBA rows into an open file, which the caller still has to flush and
// close.
tl::expected<void, std::string> write_png(std::FILE* file, const std::uint8_t* rgba,
                                          std::uint32_t width, std::uint32_t height) {
  PngFault fault;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &fault, on_png_error, on_png_warning);
  if (!png) return tl::unexpected(std::string("cannot start the PNG encoder"));
  png_infop info = png_create_info_struct(png);
  // The row table lives here and not in encode, so a longjmp out of libpng does not skip its
  // destructor.
  std::vector<png_bytep> rows(height);
  const bool ok = info && encode(png, info, fault, file, rgba, width, height, rows.data());
  png_destroy_write_struct(&png, info ? &info : nullptr);
  // An empty text means that the info structure could not be created, as the error callback always
  // stores a message.
  if (!ok) return tl::unexpected(fault.text.empty() ? "cannot start the PNG encoder" : fault.text);
  return {};
}

// The region is checked before the disk is touched, so a selection outside the picture creates no
// folder and sweeps nothing.
Result<CaptureResult> save_capture_png(const fs::path& data_dir, const MonitorShot& shot,
                                       PixelRegion region) {
  auto cut = clamp_region(shot, region);
  if (!cut) return fail(ErrorCode::invalid_argument, std::string(kOutside));

  std::vector<std::uint8_t> pixels(std::size_t(cut->width) * cut->height * 4);
  const std::size_t row_bytes = std::size_t(cut->width) * 4;
  for (std::uint32_t r = 0; r < cut->height; ++r) {
    // Byte offset of the row in the full picture. With a picture 1920 wide and a cut at x = 10, y
    // = 5, row 2 starts at (7 × 1920 + 10) × 4 = 53800. This relies on rgba holding every row
    // without gaps.
    const std::size_t from = (std::size_t(cut->y + r) * shot.image_width + cut->x) * 4;
    std::memcpy(pixels.data() + r * row_bytes, shot.rgba.data() + from, row_bytes);
  }

  const fs::path folder = data_dir / "captures";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(io_error(kNoFolder, ec.message()));

  sweep_old_captures(folder, fs::file_time_type::clock::now());

  // The stamp is exact only to the second, so the random part separates captures saved within the
  // same one.
  const std::string random = new_uuid_v4().substr(0, 8);
  const fs::path target = folder / fmt::format("cap_{}_{}.png", local_stamp(), random);
  // It lies in the same folder as the target because neither a rename nor a hard link can cross
  // file systems.
  const fs::path temporary =
      folder / fmt::format("{}{}{}", kPartPrefix, new_uuid_v4(), kPartSuffix);

  auto not_saved = [&](std::string_view cause) {
    ::unlink(temporary.c_str());
    return fail(io_error(kNotSaved, cause));
  };
  // O_EXCL refuses a name that already exists, and mode 0600 leaves the file to its owner alone.
  // If this fails there is no temporary file to remove, hence the plain return below.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(io_error(kNotSaved, std::strerror(errno)));
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    ::close(fd);
    return not_saved(std::strerror(errno));
  }
  // The stream uses this buffer until fclose, so it has to stay in scope until then.
  char buffer[8192];
  std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
  auto written = write_png(file, pixels.data(), cut->width, cut->height);
  int saved_errno = 0;
  // fflush hands the buffered bytes to the kernel first; fsync alone would miss them.
  if (written && (std::fflush(file) != 0 || ::fsync(fd) != 0)) saved_errno = errno;
  // Closes in every case, but keeps the first error: a failure here counts only if encoding,
  // flushing and syncing all succeeded.
  if (std::fclose(file) != 0 && written && saved_errno == 0) saved_errno = errno;
  if (!written) return not_saved(written.error());
  if (saved_errno != 0) return not_saved(std::strerror(saved_errno));
  if (rename_no_replace(temporary, target) != 0) return not_saved(std::strerror(errno));
  // Reports the size after clamping, which can be smaller than the region asked for.
  return CaptureResult{recorder::display_path(target), cut->width, cut->height};
}

}  // namespace quorvel::screen_capture
