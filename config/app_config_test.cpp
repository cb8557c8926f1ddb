/*
 * Pins the application's fixed configuration to literal values: who may call which command, the
 * main window's geometry, the version and the content security policy. The permission test runs a
 * table of label, origin and command through refusal(), which gives no value when the call is
 * allowed and the refusal text otherwise. The second test renders the policy through
 * shell::policy_header, so it checks the header text and not only the stored settings.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>

namespace quorvel::config {
namespace {

TEST(Permissions, GrantsEachWindowItsCommandsFromItsOwnOrigin) {
  const auto permissions = config::permissions();
  const std::string app = "quorvel://localhost";
  const std::string overlay = "capture://localhost";
  struct Case {
    std::string label, origin, command;
    std::optional<std::string> refusal;
  };
  // Label and origin must both match: recording_status is granted to main on the app origin but
  // refused to main on the overlay origin. A command that exists but lacks a grant for the pair
  // gives "not allowed by ACL"; an unknown name, such as process.exit, gives "not found".
  const Case cases[] = {
      {"main", app, "recording_status", std::nullopt},
      {"main", app, "recording_pause", std::nullopt},
      {"main", app, "capture_region", std::nullopt},
      {"main", app, "event.listen", std::nullopt},
      {"main", app, "process.restart", std::nullopt},
      {"main", app, "capture_overlay_finish", "Command capture_overlay_finish not allowed by ACL"},
      {"main", app, "capture_overlay_ready", "Command capture_overlay_ready not allowed by ACL"},
      {"main", app, "process.exit", "Command process.exit not found"},
      {"main", app, "Recording_Stop", "Command Recording_Stop not found"},
      {"main", "http://127.0.0.1:8080", "credential_get",
       "Command credential_get not allowed by ACL"},
      {"main", overlay, "recording_status", "Command recording_status not allowed by ACL"},
      {"capture-overlay-3-0", overlay, "capture_overlay_ready", std::nullopt},
      {"capture-overlay-3-0", overlay, "capture_overlay_finish", std::nullopt},
      {"capture-overlay-3-0", overlay, "recording_start", "Command recording_start not allowed by ACL"},
      {"capture-overlay-3-0", overlay, "event.listen", "Command event.listen not allowed by ACL"},
      {"capture-overlay-3-0", app, "capture_overlay_ready",
       "Command capture_overlay_ready not allowed by ACL"},
      {"other", app, "audio_list_inputs", "Command audio_list_inputs not allowed by ACL"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the streamed text names the row
    // that failed.
    EXPECT_EQ(permissions.refusal(c.command, c.label, c.origin), c.refusal)
        << c.label << " " << c.origin << " " << c.command;
  }
}

TEST(AppConfig, MainWindowAndPolicy) {
  const auto window = main_window();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Quorvel");
  EXPECT_EQ(window.url, "quorvel://localhost/");
  EXPECT_EQ(std::pair(window.width, window.height), std::pair(520, 760));
  EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(400, 560));
  EXPECT_TRUE(window.centered && window.always_on_top);
  EXPECT_EQ(version(), "0.1.10");

  // A stand-alone sample hash shows where script hashes land: after 'self' in script-src, while
  // style-src keeps its own sources.
  const std::string_view hashes[] = {"'sha256-A'"};
  const std::string header = shell::policy_header(content_security_policy(), hashes, {});
  EXPECT_NE(header.find("script-src 'self' 'sha256-A'; style-src 'self' 'unsafe-inline'; "),
            std::string::npos)
      << header;
  // rfind with position 0 can match only at the start, so this is a prefix test and 0 means it
  // matched.
  EXPECT_EQ(header.rfind("base-uri 'self'; connect-src 'self' ipc: http://ipc.localhost", 0), 0u);
}

}  // namespace
}  // namespace quorvel::config
