/*
 * Holds the process-wide sink pointer and maximum level in two atomics, so records are filtered
 * and handed on without a lock. The level is tested first, then the sink; with no sink installed,
 * records are dropped.
 */
#include "log/log.hpp"

#include <array>
#include <atomic>

namespace quorvel::log {
namespace {

std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::info)};

}  // namespace

std::string_view level_name(Level level) {
  static constexpr std::array<std::string_view, 5> kNames = {"ERROR", "WARN", "INFO", "DEBUG",
                                                             "TRACE"};
  return kNames.at(static_cast<std::size_t>(level));
}

// The release store pairs with the acquire loads below, so a thread that sees the pointer also
// sees the sink fully constructed.
void set_sink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

void set_max_level(Level level) {
  g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) {
    sink->log(Record{level, target, message});
  }
}

}  // namespace quorvel::log
