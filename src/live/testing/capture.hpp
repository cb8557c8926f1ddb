/*
 * Keeps events and log records in memory, each with a steady_clock time taken on arrival, so that
 * a test can check what came, in what order and when, while other threads still deliver. A mutex
 * in each class guards its vectors. The event queries filter the copy that entries() returns,
 * while the log queries search the stored lines under the lock.
 */
#pragma once
// Test support: an EventSink and a log sink that keep what they receive, with the time.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "events/app_event.hpp"
#include "log/log.hpp"

namespace quorvel::live::testing {

class CapturedEvents : public EventSink {
 public:
  struct Entry {
    AppEvent event;
    std::chrono::steady_clock::time_point at;
  };
  void emit(AppEvent event) override {
    std::lock_guard lock(mutex_);
    // The clock is read with the lock held, so the times never decrease from one entry to the
    // next.
    entries_.push_back({std::move(event), std::chrono::steady_clock::now()});
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    // The copy is complete before the lock is released, so callers can walk it while emit() goes
    // on adding.
    return entries_;
  }
  // "connected"/"disconnected" for connection events, the text for messages.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : entries()) {
      // get_if gives null for any other alternative, so events of other types are left out and the
      // rest keep their order.
      if (auto* c = std::get_if<events::LiveConnection>(&e.event)) {
        out.push_back(c->connected ? "connected" : "disconnected");
      } else if (auto* m = std::get_if<events::LiveMessage>(&e.event)) {
        out.push_back(m->json);
      }
    }
    return out;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& e : entries()) {
      if (auto* m = std::get_if<events::LiveMessage>(&e.event)) out.push_back(m->json);
    }
    return out;
  }
  std::vector<bool> connections() {
    std::vector<bool> out;
    for (auto& e : entries()) {
      if (auto* c = std::get_if<events::LiveConnection>(&e.event)) out.push_back(c->connected);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Installed for its lifetime; lines are "LEVEL target message".
class CapturedLog : public log::Sink {
 public:
  CapturedLog() { log::set_sink(this); }
  // Passes nullptr rather than the sink that was set before, so a test that needs the earlier one
  // must install it again.
  ~CapturedLog() override { log::set_sink(nullptr); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + " " +
                     std::string(r.message));
    // Pushed under the same lock as the line, which keeps times_[i] the time of lines_[i];
    // times_of() relies on that pairing.
    times_.push_back(std::chrono::steady_clock::now());
  }
  void flush() override {}
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Times of the lines that contain `part`.
  std::vector<std::chrono::steady_clock::time_point> times_of(const std::string& part) {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      // The search covers the whole line: for "INFO quorvel x", a part of "INFO", "quorvel" or "x"
      // matches.
      if (lines_[i].find(part) != std::string::npos) out.push_back(times_[i]);
    }
    return out;
  }
  std::size_t count(const std::string& part) { return times_of(part).size(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace quorvel::live::testing
