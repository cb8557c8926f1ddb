#pragma once
// What the microphone is doing: at most one capture thread runs, and its handle sits in the
// activity slot. RecorderSlots lives under the RecorderState lock; every function here expects
// its caller to hold that lock, and may hold it while opening a microphone or joining a thread.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "session/recorder_handle.hpp"

namespace quorvel::recorder {

struct RecordingSession {
  session::RecorderHandle handle;
  std::string client_id;     // lower-case hyphenated UUID; the upload item's key
  std::string encounter_id;  // normalised UUID
  std::string created_at;    // UTC "YYYY-MM-DDTHH:MM:SSZ", taken after the start report
  std::filesystem::path file_path;
  std::string server_url;  // normalised; with the token, used only when the recording finishes
  std::string token;
};

struct MonitorSession {
  session::RecorderHandle handle;
};

struct ClipSession {
  session::RecorderHandle handle;
  std::filesystem::path file_path;
};

using Activity = std::variant<RecordingSession, MonitorSession, ClipSession>;

// The microphone the level monitor should run on when nothing else holds the microphone.
struct MonitorDevice {
  std::optional<std::string> device_id;  // absent: the default microphone
};

struct RecorderSlots {
  std::optional<Activity> activity;
  std::optional<MonitorDevice> monitor_device;  // absent: no monitor wanted
};

}  // namespace quorvel::recorder
