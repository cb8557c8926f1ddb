#pragma once
// What the command bridge hands to a command handler: one call from a page, with the means to
// answer it. No GTK here; the bridge's responder posts the answer to the main thread itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::shell {

using Bytes = std::vector<std::uint8_t>;

// The payload of a call: the JSON value the page passed, or raw bytes when it passed binary data.
using Payload = std::variant<nlohmann::json, Bytes>;

// Answers one call. Any thread may answer; the first answer counts and later ones are ignored.
// Destroying a responder that has not answered rejects the call, so no page waits forever.
class Responder {
 public:
  virtual ~Responder() = default;
  // A success value, given as JSON text.
  virtual void resolve_json(std::string json_text) = 0;
  // A success value of raw bytes; the page receives an ArrayBuffer.
  virtual void resolve_bytes(Bytes bytes) = 0;
  // A rejection; the page's call rejects with this text.
  virtual void reject(std::string message) = 0;
};

struct CommandCall {
  std::string command;
  Payload payload;
  std::string window_label;  // the label of the window whose page made the call
  std::unique_ptr<Responder> responder;
};

// Offered every permitted call, on the main thread. Returns false to leave the call (the bridge
// then answers "Command {} not found"); returns true after taking the call, which it then answers
// exactly once through the responder. Must not wait for the command to finish.
using CommandHandler = std::function<bool(CommandCall& call)>;

// Sending events to pages. Any thread; never waits for the main thread.
class EventEmitter {
 public:
  using FailureHandler = std::function<void(std::string_view error)>;
  virtual ~EventEmitter() = default;

  // Sends event `name` with the JSON text `payload` to every page that listens for it, in the
  // order of the calls. Returns the refusal text when the name is not a valid event name (letters,
  // digits, "-", "/", ":", "_"). A delivery that fails later on the main thread calls `on_failure`
  // there with the error. No page listening is no failure.
  virtual std::optional<std::string> emit_to_all(std::string_view name, std::string payload,
                                                 FailureHandler on_failure) = 0;
};

// The check that emit_to_all applies to event names.
bool is_valid_event_name(std::string_view name);

}  // namespace quorvel::shell
