#pragma once
// SetupOptions: what the start-up sequence hands to the set-up step, once; the set-up step takes
// it over. Everything the native side needs at run time is fixed here in code.

#include <filesystem>
#include <optional>

#include "capture/audio_backend.hpp"
#include "session/session_control.hpp"
#include "upload/upload_service.hpp"

namespace quorvel::app {

struct SetupOptions {
  // Override of the application data folder; none: the XDG data folder of the application.
  std::optional<std::filesystem::path> data_dir;
  upload::UploadTimings upload_timings;
  session::SessionTimings session_timings;
  // The live stream's configuration joins here with the live streaming module.
  capture::AudioBackendPtr audio;
};

// The values of a normal start: no data folder override, the production durations and one
// shared SystemAudioBackend.
SetupOptions production_setup_options();

}  // namespace quorvel::app
