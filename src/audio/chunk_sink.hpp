#pragma once
// ChunkSink: the onward path of a recording's 16 kHz mono 16-bit audio, in chunks of 1,920
// samples (120 ms). A consultation recording streams them live; clips and the level monitor have
// no sink.

#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel::audio {

// All calls come from the capture thread, in the order of the samples, and must not block on
// the network: an implementation hands the work on and returns.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // One chunk as little-endian bytes (3,840 bytes, fewer for the last chunk before a pause or
  // the end). `start_sample` counts the samples handed over before it in this recording; pauses
  // do not reset it. The sink owns the bytes.
  virtual void on_chunk(std::vector<std::uint8_t> bytes, std::uint64_t start_sample) = 0;
  virtual void on_pause() = 0;
  virtual void on_resume() = 0;
  // The recording has ended; no call follows.
  virtual void on_finish() = 0;
};

using ChunkSinkPtr = std::shared_ptr<ChunkSink>;

}  // namespace quorvel::audio
