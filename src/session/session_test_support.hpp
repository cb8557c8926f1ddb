#pragma once
// Test doubles for code that runs capture sessions: an event sink and a chunk sink that record
// what they receive (thread-safe, with arrival times), and a log sink that keeps the lines.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/chunk_sink.hpp"
#include "events/app_event.hpp"
#include "log/log.hpp"
#include "test_support/temp_dir.hpp"

namespace quorvel::session_test {

using Clock = std::chrono::steady_clock;

class RecordingEvents final : public EventSink {
 public:
  void emit(AppEvent event) override {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back({Clock::now(), std::move(event)});
    }
    changed_.notify_all();
  }

  template <class T>
  std::vector<T> of() const {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& e : entries_) {
      if (auto* v = std::get_if<T>(&e.event)) out.push_back(*v);
    }
    return out;
  }
  template <class T>
  std::vector<std::pair<Clock::time_point, T>> timed() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<Clock::time_point, T>> out;
    for (const auto& e : entries_) {
      if (auto* v = std::get_if<T>(&e.event)) out.emplace_back(e.at, *v);
    }
    return out;
  }
  // Every event in the order it was sent, with the time it was sent.
  std::vector<std::pair<Clock::time_point, AppEvent>> all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<Clock::time_point, AppEvent>> out;
    for (const auto& e : entries_) out.emplace_back(e.at, e.event);
    return out;
  }
  std::vector<RecordingPhase> phases() const {
    std::vector<RecordingPhase> out;
    for (const auto& s : of<events::RecordingState>()) out.push_back(s.state);
    return out;
  }
  // Waits until `done` holds for the events so far; false on time-out.
  bool wait_until(const std::function<bool(const RecordingEvents&)>& done,
                  std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (done(*this)) return true;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return done(*this);
  }

 private:
  struct Entry {
    Clock::time_point at;
    AppEvent event;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// Records every call in order. Can be told to hold the capture thread inside on_chunk until
// released, or to throw from on_chunk.
class RecordingChunks final : public audio::ChunkSink {
 public:
  struct Call {
    enum Kind { chunk, pause, resume, finish } kind;
    std::uint64_t start = 0;
    std::size_t samples = 0;
  };

  void on_chunk(std::vector<std::uint8_t> bytes, std::uint64_t start_sample) override {
    std::unique_lock lock(mutex_);
    calls_.push_back({Call::chunk, start_sample, bytes.size() / 2});
    if (throw_) throw std::runtime_error("chunk sink failed");
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    --held_;
  }
  void on_pause() override { add(Call::pause); }
  void on_resume() override { add(Call::resume); }
  void on_finish() override { add(Call::finish); }

  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    changed_.notify_all();
  }
  // Waits until the capture thread is held inside on_chunk.
  bool wait_held(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return held_ > 0; });
  }
  void throw_on_chunk() {
    std::lock_guard lock(mutex_);
    throw_ = true;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(Call::Kind kind) {
    std::lock_guard lock(mutex_);
    calls_.push_back({kind});
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  bool hold_ = false;
  bool throw_ = false;
  int held_ = 0;
};

class CapturingLog final : public log::Sink {
 public:
  CapturingLog() {
    log::set_sink(this);
    log::set_max_level(log::Level::info);
  }
  ~CapturingLog() override { log::set_sink(nullptr); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + " " +
                     std::string(r.message));
  }
  void flush() override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

using TempDir = test_support::TempDir;

// A full disk for the whole process while the object lives: files may grow to `bytes`, and
// writes beyond fail with EFBIG (SIGXFSZ is ignored). Each test runs in a process of its own.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace quorvel::session_test
