#pragma once
// SetupOptions: what the start-up sequence hands to the set-up step, once; the set-up step takes
// it over. Everything the native side needs at run time is fixed here in code.

#include <filesystem>
#include <optional>

#include "capture/audio_backend.hpp"
#include "live/live_config.hpp"
#include "net/tls_config.hpp"
#include "screen_capture/monitor_shot.hpp"
#include "session/session_control.hpp"
#include "upload/upload_service.hpp"

namespace quorvel::app {

struct SetupOptions {
  // Override of the application data folder; none: the XDG data folder of the application.
  std::optional<std::filesystem::path> data_dir;
  upload::UploadTimings upload_timings;
  session::SessionTimings session_timings;
  live::LiveConfig live_config;
  capture::AudioBackendPtr audio;
  screen_capture::ScreenSourcePtr screen;
  // Null: the shared configuration with the built-in roots.
  std::shared_ptr<const net::TlsConfig> tls;
};

// The values of a normal start: no data folder override, the production durations, one shared
// SystemAudioBackend and the X11 screen source.
SetupOptions production_setup_options();

}  // namespace quorvel::app
