// A race of our own whose stack runs through libpulse: a plain member written in the stream's
// read callback (on libpulse's thread) and by a std::thread, with no lock between them. Built
// and run only under ThreadSanitizer, whose report of it shows that the suppressions for
// libpulse let every race of ours through.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "capture/pulse_backend.hpp"

namespace {

using namespace std::chrono_literals;

struct Tally {
  long buffers = 0;  // unsynchronised on purpose
  std::atomic<long> seen{0};
};

void count_in_the_callback(Tally& tally) { ++tally.buffers; }
void count_on_our_thread(Tally& tally) { ++tally.buffers; }

}  // namespace

int main() {
  quorvel::capture::SystemAudioBackend backend;
  Tally tally;
  auto opened = backend.open_input(std::string("pulse:mic"), [&](quorvel::capture::InputEvent e) {
    if (!std::holds_alternative<quorvel::capture::input::Samples>(e)) return;
    count_in_the_callback(tally);
    tally.seen.fetch_add(1, std::memory_order_relaxed);
  });
  if (!opened) {
    std::fprintf(stderr, "cannot open the microphone: %s\n", opened.error().message.c_str());
    return 2;
  }
  std::thread other([&] {
    const auto until = std::chrono::steady_clock::now() + 30s;  // only against a silent server
    while (tally.seen.load(std::memory_order_relaxed) < 25 &&
           std::chrono::steady_clock::now() < until) {
      count_on_our_thread(tally);
      std::this_thread::sleep_for(5ms);
    }
  });
  other.join();
  opened->stream.reset();
  std::printf("buffers seen: %ld\n", tally.seen.load());
  return 0;
}
