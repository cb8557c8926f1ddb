// Live stream on loopback against the python3-websockets peer: the time from a chunk handed to
// LiveSink to its frame arriving at the server (median and 99th percentile), and the time from
// a reconnection (the server receiving the opening) to the last frame of the backlog replay.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>

#include "live/live_stream.hpp"
#include "live/testing/live_peer.hpp"
#include "net/testing/test_pki.hpp"
#include "runtime/runtime.hpp"
#include "targets.hpp"

using namespace quorvel;
using namespace std::chrono_literals;
using live::testing::LivePeer;
using Clock = std::chrono::steady_clock;

namespace {

// Remembers only the state of the last LiveConnection event and drops the others. The flag is
// atomic because the stream task emits while main polls it through wait_until.
class NullEvents : public EventSink {
 public:
  void emit(AppEvent event) override {
    if (auto* c = std::get_if<events::LiveConnection>(&event)) connected = c->connected;
  }
  std::atomic<bool> connected{false};
};

// Builds 1920 little-endian 16-bit samples, 3840 bytes, whose first two samples carry k so that
// read_log can tell the chunks apart. For k = 70000 (0x11170) the bytes begin 70 11 01 00 in hex;
// the rest is a pattern that varies with k.
std::vector<std::uint8_t> chunk(std::uint32_t k) {
  std::vector<std::uint8_t> bytes(3840);
  for (std::size_t i = 0; i < 1920; ++i) {
    std::uint16_t v = i == 0 ? (k & 0xFFFF) : i == 1 ? (k >> 16) : ((k * 31 + i) & 0xFFFF);
    bytes[2 * i] = v & 0xFF;
    bytes[2 * i + 1] = v >> 8;
  }
  return bytes;
}

// Puts a local time on the scale of the peer's "t" values. The differences taken in main hold only
// while both sides use the same monotonic clock, in seconds.
double monotonic_seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Arrival time of each chunk index at the server, and the time of each opening request.
void read_log(const LivePeer& peer, std::map<std::uint32_t, double>& arrivals,
              std::vector<double>& requests) {
  for (const auto& e : peer.entries()) {
    if (e.value("event", "") == "request") requests.push_back(e["t"]);
    if (e.value("frame", "") != "binary") continue;
    std::string b64 = e["data"];
    std::uint8_t head[6];
    // Eight base64 characters decode to exactly the six bytes of head, so the rest of the frame
    // need not be decoded; the index takes the first four.
    boost::beast::detail::base64::decode(head, b64.data(), 8);
    arrivals[head[0] | (head[1] << 8) | (head[2] << 16) | (head[3] << 24)] = e["t"];
  }
}

// Tests the condition before the limit, so one that already holds succeeds at once. Polling gives
// it a grain of about 1 ms, too coarse for the figures, which use logged times instead.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

int main() {
  constexpr std::uint32_t kLatencyChunks = 1000;
  net::testing::TempDir dir;
  runtime::Runtime rt;
  auto events = std::make_shared<NullEvents>();
  auto first = LivePeer::start(dir.path() / "a.log", {});
  int port = first->port();
  auto [sink, commands] = live::make_live_channel();
  live::LiveConfig config;
  config.backoff_initial = 20ms;
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/api/v1/encounters/e/live";
  rt.handle().spawn("live stream",
                    live::live_stream_task({url, "token", config, nullptr, std::move(commands), events}));
  // Chunks handed over before the connection is up would count the connecting time as latency.
  if (!wait_until([&] { return events->connected.load(); })) return 1;

  std::vector<double> handed(kLatencyChunks);
  for (std::uint32_t k = 0; k < kLatencyChunks; ++k) {
    auto bytes = chunk(k);
    // Stamped after the chunk is built, so that building it is not measured.
    handed[k] = monotonic_seconds(Clock::now());
    sink->on_chunk(std::move(bytes), std::uint64_t(k) * 1920);
    std::this_thread::sleep_for(2ms);
  }
  std::map<std::uint32_t, double> arrivals;
  std::vector<double> requests;
  // Each call of the predicate reads the whole log again, so both containers are emptied first;
  // otherwise requests would collect the same openings repeatedly.
  if (!first->wait_for([&](const auto&) {
        arrivals.clear();
        requests.clear();
        read_log(*first, arrivals, requests);
        return arrivals.size() == kLatencyChunks;
      })) {
    std::fprintf(stderr, "not every chunk arrived\n");
    return 1;
  }
  std::vector<double> latency_ms;
  for (std::uint32_t k = 0; k < kLatencyChunks; ++k) latency_ms.push_back((arrivals[k] - handed[k]) * 1e3);
  std::sort(latency_ms.begin(), latency_ms.end());

  // Outage: 41 chunks wait in the backlog, then the server comes back on the same port.
  first->stop();
  // The stream must have noticed the loss before more chunks are handed over, or some could go to
  // the old connection instead of the backlog.
  if (!wait_until([&] { return !events->connected.load(); })) return 1;
  for (std::uint32_t k = kLatencyChunks; k < kLatencyChunks + 41; ++k) {
    sink->on_chunk(chunk(k), std::uint64_t(k) * 1920);
  }
  auto second = LivePeer::start(dir.path() / "b.log", {.port = port});
  arrivals.clear();
  requests.clear();
  if (!second->wait_for([&](const auto&) {
        arrivals.clear();
        requests.clear();
        read_log(*second, arrivals, requests);
        return arrivals.size() == 41 && !requests.empty();
      })) {
    std::fprintf(stderr, "the backlog was not replayed\n");
    return 1;
  }
  // Chunks 1000 to 1040 were replayed, so index 1040 is the last. Counting from the opening
  // request leaves the reconnection backoff out of the figure.
  double replay_ms = (arrivals[kLatencyChunks + 40] - requests.front()) * 1e3;
  sink->on_finish();

  std::printf("%u chunks handed to the stream, one every 2 ms; then 41 chunks replayed from the "
              "backlog\n",
              kLatencyChunks);
  bench::Targets targets;
  using Op = bench::Targets::Op;
  // With 1000 sorted samples the median is element 500 and the 99th percentile element 990.
  targets.check("median chunk latency", latency_ms[latency_ms.size() / 2], Op::less, 1, "ms");
  targets.check("p99 chunk latency", latency_ms[latency_ms.size() * 99 / 100], Op::less, 5, "ms");
  targets.check("backlog replay, opening request to last frame", replay_ms, Op::less, 20, "ms");
  return targets.exit_code();
}
