/*
 * Checks that starting a new recording cuts off the sinks handed out before it, first in a fixed
 * order on one thread and then with an old stream emitting from a second thread.
 */
#include "live/live_event_gate.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "live/testing/capture.hpp"

namespace quorvel::live {
namespace {

TEST(LiveEventGate, OlderRecordingsEventsStopOnceANewerOneStarted) {
  auto page = std::make_shared<testing::CapturedEvents>();
  auto gate = std::make_shared<LiveEventGate>();
  auto first = gate->next_recording(page);
  first->emit(events::LiveConnection{true});
  first->emit(events::LiveMessage{R"({"text":"첫 환자"})"});
  auto second = gate->next_recording(page);
  // first carries number 1 while the gate is now at 2, so this event and the next are dropped:
  // four of the six emitted events reach the page.
  first->emit(events::LiveMessage{R"({"text":"첫 환자의 끝"})"});
  first->emit(events::LiveConnection{false});
  second->emit(events::LiveConnection{false});
  second->emit(events::LiveMessage{R"({"text":"둘째 환자"})"});
  EXPECT_EQ(page->names(), (std::vector<std::string>{"connected", R"({"text":"첫 환자"})",
                                                     "disconnected", R"({"text":"둘째 환자"})"}));
}

// The newer recording's first event must never be followed by an older one, even when the old
// stream emits from another thread at the moment the new recording starts.
TEST(LiveEventGate, NoOlderEventAfterTheNewerRecordingsFirst) {
  // The interleaving is left to chance, so many rounds are run to hit different moments of the
  // switch.
  for (int round = 0; round < 200; ++round) {
    auto page = std::make_shared<testing::CapturedEvents>();
    auto gate = std::make_shared<LiveEventGate>();
    auto old_stream = gate->next_recording(page);
    std::atomic<bool> go{false};
    std::thread old_thread([&] {
      while (!go) {
      }
      for (int i = 0; i < 50; ++i) old_stream->emit(events::LiveMessage{"\"old\""});
    });
    go = true;
    auto new_stream = gate->next_recording(page);
    new_stream->emit(events::LiveMessage{"\"new\""});
    // All 50 old emits must have finished before the names are read. Any number of them may have
    // passed before the switch, so only the last name is fixed.
    old_thread.join();
    auto names = page->names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "\"new\"") << round;
  }
}

}  // namespace
}  // namespace quorvel::live
