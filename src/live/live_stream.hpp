#pragma once
// The live stream of one consultation recording: the capture thread hands chunks, pauses and the
// end to a LiveSink; the live stream task keeps them streamed to the server over one WebSocket
// connection at a time, holds the newest audio in a bounded backlog while no connection streams,
// reconnects with back-off, and reports `live://connection` and `live://message`.
//
//   auto [sink, commands] = live::make_live_channel();          // capture side, task side
//   ...start the capture thread with `sink` as its ChunkSink...
//   runtime.spawn("live stream", live::live_stream_task({url, token, config, tls,
//                                                        std::move(commands), events}));
//
// Nobody waits for the task or cancels it: it ends by itself after the recording's end (Stop, or
// the sink's destruction), once the stop message is sent and the server's last texts are read.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/chunk_sink.hpp"
#include "events/app_event.hpp"
#include "live/live_config.hpp"
#include "net/tls_config.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::live {

namespace commands {
struct Audio {
  std::vector<std::uint8_t> bytes;  // 16 kHz mono 16-bit little-endian
  std::uint64_t start_sample;
};
struct Pause {};
struct Resume {};
struct Stop {};
}  // namespace commands

using LiveCommand = std::variant<commands::Audio, commands::Pause, commands::Resume, commands::Stop>;
using LiveCommandSender = runtime::Sender<LiveCommand>;
using LiveCommandReceiver = runtime::Receiver<LiveCommand>;

// The ChunkSink of a consultation recording. Each call turns into one command on the unbounded
// channel and returns at once; it never waits for the task or the network. Once the task has
// ended, commands are dropped silently. Destroying the sink ends the channel, which the task
// takes as Stop. Capture thread only.
class LiveSink final : public audio::ChunkSink {
 public:
  explicit LiveSink(LiveCommandSender commands) : commands_(std::move(commands)) {}
  void on_chunk(std::vector<std::uint8_t> bytes, std::uint64_t start_sample) override;
  void on_pause() override;
  void on_resume() override;
  void on_finish() override;

 private:
  LiveCommandSender commands_;
};

// A new channel: the sink for the capture thread and the receiving end for the task.
std::pair<std::shared_ptr<LiveSink>, LiveCommandReceiver> make_live_channel();

// Audio held back while no connection streams, or until the server is ready. Owned by the task.
struct LiveBacklog {
  struct Frame {
    std::uint64_t start_sample;
    std::vector<std::uint8_t> bytes;
  };

  LiveBacklog(LiveConfig::Duration backlog, EventSinkPtr events)
      : events(std::move(events)), capacity(backlog_capacity(backlog)) {}

  std::deque<Frame> frames;   // oldest first
  EventSinkPtr events;
  std::size_t capacity;
  std::uint64_t position = 0;  // the sample just after the newest chunk received
  bool paused = false;
  bool connected = false;   // a connection is open; frames are not trimmed meanwhile
  bool announced = false;   // the last live://connection sent said true

  enum class Next { go_on, stop };
  // Takes one command, or the end of the channel (nullopt), while no connection is open.
  Next apply(std::optional<LiveCommand> command);
  // Drops the oldest frames beyond capacity.
  void trim();
  // Sends live://connection with `connected` if it changes what was last announced.
  void announce(bool connected);
};

struct LiveStreamArgs {
  std::string url;    // ws:// or wss:// live address
  std::string token;  // bearer token, sent only inside `auth`
  LiveConfig config;
  std::shared_ptr<const net::TlsConfig> tls;
  LiveCommandReceiver commands;
  EventSinkPtr events;
};

// One recording's live stream, to be spawned on the runtime (its own strand) and not awaited.
// Every failure is a warning in the log (target quorvel_lib::live); nothing is returned.
runtime::Task<void> live_stream_task(LiveStreamArgs args);

}  // namespace quorvel::live
