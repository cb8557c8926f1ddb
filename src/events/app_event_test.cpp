/*
 * Compares the names and payloads of all six event types with exact strings, then checks how a
 * message with broken UTF-8 is written. Comparing text rather than parsed JSON also pins key order
 * and number format.
 */
#include "events/app_event.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(AppEvent, PayloadsHaveSortedKeysAndWidenedNumbers) {
  struct Case {
    AppEvent event;
    std::string_view name;
    std::string_view payload;
  };
  // Level is built with rms first, yet "peak" is expected first because keys are sorted. 0.1f
  // prints as 0.10000000149011612, since widening to double keeps the rounding of the float.
  const Case cases[] = {
      {events::Level{0.5f, NAN}, "audio://level", R"({"peak":null,"rms":0.5})"},
      {events::Level{0.1f, 1.0f}, "audio://level", R"({"peak":1.0,"rms":0.10000000149011612})"},
      {events::RecordingState{RecordingPhase::paused, 12.0}, "recording://state",
       R"({"elapsed_sec":12.0,"state":"paused"})"},
      {events::RecordingState{RecordingPhase::recording, INFINITY}, "recording://state",
       R"({"elapsed_sec":null,"state":"recording"})"},
      {events::LiveConnection{true}, "live://connection", R"({"connected":true})"},
      {events::LiveMessage{R"({"type":"ready"})"}, "live://message", R"({"type":"ready"})"},
      {events::UploadState{"c", "e", UploadPhase::pending, std::nullopt}, "upload://state",
       R"({"client_id":"c","encounter_id":"e","error":null,"state":"pending"})"},
      {events::UploadState{"c", "e", UploadPhase::failed, "서버 오류"}, "upload://state",
       R"({"client_id":"c","encounter_id":"e","error":"서버 오류","state":"failed"})"},
      {events::RecordingError{"screen", "화면"}, "recording://error",
       R"({"code":"screen","message":"화면"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_name(c.event), c.name);
    EXPECT_EQ(event_payload(c.event), c.payload);
  }
}

TEST(AppEvent, InvalidUtf8IsReplacedNotThrown) {
  // The byte 0xff cannot occur in UTF-8. "b" is a separate literal because it is a hex digit and
  // would otherwise be read as part of the escape.
  AppEvent e = events::RecordingError{"audio", std::string("a\xff") + "b"};
  EXPECT_EQ(event_payload(e), "{\"code\":\"audio\",\"message\":\"a\xEF\xBF\xBD" "b\"}");
}

}  // namespace
}  // namespace quorvel
