/*
 * Turns an event into the name and the JSON text that go to the page. Both functions dispatch on
 * the type held by the variant, through a visitor assembled from one lambda per event type. Live
 * messages skip the JSON building and come out as the text they carry.
 */
#include "events/app_event.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace quorvel {
namespace {

// Inherits from the given lambdas and exposes all their call operators, so std::visit picks one by
// argument type. An event type added to the variant without a lambda in each visitor fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// JSON has no spelling for NaN or infinity, so both become null; 0.5 stays 0.5.
nlohmann::json number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

std::string_view phase_name(RecordingPhase phase) {
  switch (phase) {
    case RecordingPhase::recording: return "recording";
    case RecordingPhase::paused: return "paused";
    case RecordingPhase::stopped: return "stopped";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "stopped";
}

std::string_view phase_name(UploadPhase phase) {
  switch (phase) {
    case UploadPhase::pending: return "pending";
    case UploadPhase::uploading: return "uploading";
    case UploadPhase::done: return "done";
    case UploadPhase::failed: return "failed";
  }
  return "failed";
}

std::string_view event_name(const AppEvent& event) {
  return std::visit(Overloaded{
                        [](const events::Level&) { return "audio://level"; },
                        [](const events::RecordingState&) { return "recording://state"; },
                        [](const events::LiveConnection&) { return "live://connection"; },
                        [](const events::LiveMessage&) { return "live://message"; },
                        [](const events::UploadState&) { return "upload://state"; },
                        [](const events::RecordingError&) { return "recording://error"; },
                    },
                    event);
}

std::string event_payload(const AppEvent& event) {
  // Returns before any JSON value is made, which keeps the text byte for byte. The lambda for this
  // type further down exists only because the visitor must accept every alternative.
  if (const auto* live = std::get_if<events::LiveMessage>(&event)) return live->json;
  // nlohmann::json keeps object members in byte order of their keys.
  nlohmann::json payload = std::visit(
      Overloaded{
          [](const events::Level& e) -> nlohmann::json {
            return {{"rms", number_or_null(static_cast<double>(e.rms))},
                    {"peak", number_or_null(static_cast<double>(e.peak))}};
          },
          [](const events::RecordingState& e) -> nlohmann::json {
            return {{"state", phase_name(e.state)}, {"elapsed_sec", number_or_null(e.elapsed_sec)}};
          },
          [](const events::LiveConnection& e) -> nlohmann::json {
            return {{"connected", e.connected}};
          },
          [](const events::LiveMessage&) -> nlohmann::json { return nullptr; },
          [](const events::UploadState& e) -> nlohmann::json {
            // Starts as null so that the "error" key is present even when the upload has no error.
            nlohmann::json error = nullptr;
            if (e.error) error = *e.error;
            return {{"client_id", e.client_id},
                    {"encounter_id", e.encounter_id},
                    {"state", phase_name(e.state)},
                    {"error", error}};
          },
          [](const events::RecordingError& e) -> nlohmann::json {
            return {{"code", e.code}, {"message", e.message}};
          },
      },
      event);
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel
