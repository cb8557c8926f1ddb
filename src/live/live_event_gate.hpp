#pragma once
// LiveEventGate: keeps a finished recording's live stream from talking to the page once a newer
// consultation recording has started. An older stream may still drain for a few seconds after
// its recording ended; its live://connection and live://message events would otherwise land on
// the page of the next patient.
//
// One gate per application (in the recorder state). When a consultation recording's capture
// thread has started, and before its live stream task is spawned:
//
//   auto events = gate->next_recording(page_events);   // hand `events` to live_stream_task
//
// From that moment every sink returned earlier drops what it is given.

#include <cstdint>
#include <memory>
#include <mutex>

#include "events/app_event.hpp"

namespace quorvel::live {

class LiveEventGate : public std::enable_shared_from_this<LiveEventGate> {
 public:
  // A sink for the recording that starts now; it forwards to `page` until the next call.
  // Any thread.
  EventSinkPtr next_recording(EventSinkPtr page);

 private:
  class GatedSink;
  // Held while a gated sink emits, so that an event of an older recording is either passed on
  // before the next recording starts or dropped: never interleaved after the new stream's.
  std::mutex mutex_;
  std::uint64_t current_ = 0;  // guarded by mutex_
};

}  // namespace quorvel::live
