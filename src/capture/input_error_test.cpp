/*
 * Pins down how audio layer failures turn into messages, events and log lines. Tables pair an
 * error with its expected result, and several rows set kind and text against each other to show
 * which one decides. The last test also installs a log sink of its own, because a running stream's
 * warnings show up in the log alone.
 */
#include "capture/input_error.hpp"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "capture/device_id.hpp"
#include "log/log.hpp"

namespace quorvel::capture {
namespace {

using K = AudioErrorKind;

TEST(InputError, MapsOpeningErrorsByKindThenByText) {
  struct Case {
    AudioLayerError error;
    AppError expected;
  };
  // The second row has a refusal in its text but a kind with its own case, so the kind decides.
  // The "ACCESS IS DENIED" row has a kind without one, so the text decides, in any letter case.
  // The xrun row shows that a warning kind still fails an open, with its standard description as
  // the detail.
  const std::vector<Case> cases = {
      {AudioLayerError::of_kind(K::device_busy), device_busy_error()},
      {AudioLayerError::with_text(K::device_busy, "Access is denied. (os error 5)"),
       device_busy_error()},
      {AudioLayerError::of_kind(K::device_not_available), device_not_found_error()},
      {AudioLayerError::of_kind(K::host_unavailable), no_microphone_error()},
      {AudioLayerError::of_kind(K::permission_denied), permission_denied_error()},
      {AudioLayerError::with_text(K::unclassified, "ACCESS IS DENIED"), permission_denied_error()},
      {AudioLayerError::with_text(K::other, "Invalid argument"),
       input_open_failed("Invalid argument")},
      {AudioLayerError::of_kind(K::xrun),
       input_open_failed("A buffer underrun or overrun occurred.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text);
    EXPECT_EQ(map_input_error(c.error), c.expected);
  }
}

TEST(InputError, ListingTellsApartOnlyThePermissionKind) {
  EXPECT_EQ(map_list_error(AudioLayerError::of_kind(K::permission_denied)),
            permission_denied_error());
  // The same text would count as a refusal when opening a stream; listing passes it on as an
  // ordinary failure.
  EXPECT_EQ(map_list_error(AudioLayerError::with_text(K::other, "access is denied")),
            input_open_failed("access is denied"));
}

TEST(InputError, RecognisesAccessRefusalInTheText) {
  // "os error 5" without the closing parenthesis must fail, since it could be the start of a
  // longer code. The two hexadecimal rows differ only in the case of the x.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Access is denied. (os error 5)", true},
      {"failed (os error 5)", true},
      {"os error 5", false},
      {"HRESULT -2147024891", true},
      {"0x80070005", true},
      {"0X80070005", true},
      {"ACCESS is Denied", true},
      {"Access denied", false},  // the sound server's own wording: carried by the kind instead
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_access_denied(AudioLayerError{K::other, text}), expected) << text;
  }
  // An empty text is replaced by the kind's standard description.
  EXPECT_TRUE(AudioLayerError::with_text(K::other, "").text == "An error occurred.");
}

TEST(InputError, PermissionMessageHasOneSpaceAfterTheFirstSentence) {
  const AppError e = permission_denied_error();
  EXPECT_EQ(e.code, ErrorCode::permission_denied);
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test; it
  // fails if the space between the sentences is missing or doubled.
  EXPECT_EQ(e.message.rfind("마이크 사용 권한이 없습니다. Windows 설정 > ", 0), 0u);
}

// Accepts every level and target, so a line logged under a wrong one is still recorded and shows
// up in the comparison.
class CapturingLog : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    // Target and message are stored as strings of their own, so they can be compared after the log
    // call has returned.
    lines.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  void flush() override {}
  struct Line {
    log::Level level;
    std::string target, message;
  };
  std::mutex mutex_;
  std::vector<Line> lines;
};

TEST(InputError, RunningStreamWarnsOnlyOrReportsAnErrorEvent) {
  struct Case {
    AudioLayerError error;
    log::Level level;
    std::string line;
    std::optional<AppError> event;
  };
  // Covers the three warning kinds, which expect no event, then the errors. The last two rows
  // reach permission_denied by different routes: "Access denied" is not a phrase the text search
  // knows, so the kind decides, while the unclassified row depends on its text.
  const std::vector<Case> cases = {
      {AudioLayerError::of_kind(K::xrun), log::Level::warn,
       "입력 스트림 경고: A buffer underrun or overrun occurred.", std::nullopt},
      {AudioLayerError::with_text(K::route_changed, "moved"), log::Level::warn,
       "입력 스트림 경고: moved", std::nullopt},
      {AudioLayerError::with_text(K::realtime_refused, "no rt"), log::Level::warn,
       "입력 스트림 경고: no rt", std::nullopt},
      {AudioLayerError::with_text(K::device_not_available, "Entity killed"), log::Level::error,
       "입력 스트림 오류: Entity killed", device_lost_error()},
      {AudioLayerError::with_text(K::device_busy, "busy"), log::Level::error,
       "입력 스트림 오류: busy", device_lost_error()},
      {AudioLayerError::with_text(K::permission_denied, "Access denied"), log::Level::error,
       "입력 스트림 오류: Access denied", permission_denied_error()},
      {AudioLayerError::with_text(K::unclassified, "access is denied"), log::Level::error,
       "입력 스트림 오류: access is denied", permission_denied_error()},
  };
  CapturingLog sink;
  log::set_sink(&sink);
  log::set_max_level(log::Level::info);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Emptied for each case, so the size check below proves that one report writes exactly one
    // line.
    sink.lines.clear();
    std::vector<InputEvent> events;
    report_input_error([&](InputEvent e) { events.push_back(std::move(e)); }, c.error);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].level, c.level);
    EXPECT_EQ(sink.lines[0].target, "quorvel_lib::capture");
    EXPECT_EQ(sink.lines[0].message, c.line);
    if (c.event) {
      // The size is asserted before events[0] is read, and the alternative before std::get, which
      // would throw on another one.
      ASSERT_EQ(events.size(), 1u);
      ASSERT_TRUE(std::holds_alternative<input::Error>(events[0]));
      EXPECT_EQ(std::get<input::Error>(events[0]).error, *c.event);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
  log::set_sink(nullptr);
}

}  // namespace
}  // namespace quorvel::capture
