/*
 * Builds the options of a normal start: the durations for uploads, sessions and the live
 * connection, and the audio and screen sources. The data folder and the TLS configuration stay
 * unset, which selects their defaults. The set-up test repeats the durations, so a change here
 * needs the same change there.
 */
#include "app/setup_options.hpp"

#include <chrono>

#include "capture/pulse_backend.hpp"
#include "screen_capture/gdk_monitor_layout.hpp"
#include "screen_capture/source/portal_screen_source.hpp"
#include "screen_capture/source/session_screen_source.hpp"
#include "screen_capture/source/xcb_screen_source.hpp"

namespace quorvel::app {

SetupOptions production_setup_options() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  SetupOptions options;
  // Designated initialisers must follow the order in which the struct declares its fields.
  options.upload_timings = upload::UploadTimings{
      .retry_base = seconds(2),
      .retry_max = seconds(60),
      .connect_timeout = seconds(10),
      .request_timeout = seconds(120),
      .request_timeout_per_mib = seconds(10),
  };
  options.session_timings = session::SessionTimings{
      .status_interval = milliseconds(500),
      .flush_interval = seconds(1),
      .no_sound_after = seconds(3),
      .reopen_interval = milliseconds(1500),
      .dead_input_after = seconds(10),
  };
  options.live_config = live::LiveConfig{
      .connect_timeout = seconds(10),
      .ready_timeout = seconds(10),
      .send_timeout = seconds(5),
      .backoff_initial = milliseconds(500),
      .backoff_max = seconds(15),
      .keepalive_interval = seconds(15),
      .silence_limit = seconds(45),
      .stop_drain = seconds(3),
      .backlog = seconds(5),
  };
  options.audio = std::make_shared<capture::SystemAudioBackend>();
  // The portal source receives a function instead of a list, so building the options does not yet
  // ask for the monitor layout.
  options.screen = std::make_shared<screen_capture::SessionScreenSource>(
      std::make_shared<screen_capture::XcbScreenSource>(),
      std::make_shared<screen_capture::PortalScreenSource>(
          [] { return screen_capture::gdk_monitor_places(); }));
  return options;
}

}  // namespace quorvel::app
