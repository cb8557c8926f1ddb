#include "live/live_stream.hpp"

#include <atomic>
#include <map>
#include <thread>

#include <boost/beast/core/detail/base64.hpp>
#include <gtest/gtest.h>

#include "live/live_protocol.hpp"
#include "live/testing/capture.hpp"
#include "live/testing/live_peer.hpp"
#include "net/testing/test_pki.hpp"
#include "net/testing/tls_config_testing.hpp"
#include "runtime/notify.hpp"
#include "test_support/test_lookup.hpp"

namespace quorvel::live {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LivePeer;
using testing::PeerOptions;
using Entries = std::vector<json>;

constexpr std::size_t kChunkSamples = 1920;
constexpr const char* kEncounter = "0b6c0c52-8f6f-4e4b-9a55-3f1f7c2d9e10";

// Scaled down about 1/30, except the backlog: chunks are fed faster than real time instead.
LiveConfig fast_config() {
  LiveConfig c;
  c.connect_timeout = 2s;
  c.ready_timeout = 400ms;
  c.send_timeout = 1s;
  c.backoff_initial = 50ms;
  c.backoff_max = 400ms;
  c.keepalive_interval = 100ms;
  c.silence_limit = 350ms;
  c.stop_drain = 300ms;
  c.backlog = 5s;
  return c;
}

// Chunk k: recognisable by its first two samples, different everywhere.
std::vector<std::uint8_t> chunk_bytes(std::uint32_t k, std::size_t samples = kChunkSamples) {
  std::vector<std::uint8_t> bytes(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    std::uint16_t v = i == 0 ? (k & 0xFFFF) : i == 1 ? (k >> 16) : ((k * 31 + i) & 0xFFFF);
    bytes[2 * i] = v & 0xFF;
    bytes[2 * i + 1] = v >> 8;
  }
  return bytes;
}

std::vector<std::uint8_t> decode(const std::string& b64) {
  std::vector<std::uint8_t> out(boost::beast::detail::base64::decoded_size(b64.size()));
  auto [n, used] = boost::beast::detail::base64::decode(out.data(), b64.data(), b64.size());
  out.resize(n);
  return out;
}

// What one connection carried, from the server's log.
struct Connection {
  json request;
  std::vector<std::string> texts;           // in order
  std::vector<std::string> sequence;        // "text:..." / "binary" / "ping" / "close:hex"
  std::vector<std::vector<std::uint8_t>> binaries;
  bool ended = false;
};

std::map<int, Connection> connections(const Entries& entries) {
  std::map<int, Connection> out;
  for (const auto& e : entries) {
    auto& c = out[e.at("conn").get<int>()];
    if (e.contains("event")) {
      if (e["event"] == "request") c.request = e;
      if (e["event"] == "end") c.ended = true;
      continue;
    }
    std::string frame = e["frame"];
    if (frame == "text") {
      c.texts.push_back(e["text"]);
      c.sequence.push_back("text:" + e["text"].get<std::string>());
    } else if (frame == "binary") {
      c.binaries.push_back(decode(e["data"]));
      c.sequence.push_back("binary");
    } else if (frame == "close") {
      c.sequence.push_back("close:" + e["data"].get<std::string>());
    } else {
      c.sequence.push_back(frame);
    }
  }
  return out;
}

std::size_t count_binaries(const Entries& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.value("frame", "") == "binary";
  return n;
}

std::size_t count_requests(const Entries& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.value("event", "") == "request";
  return n;
}

class LiveStream : public ::testing::Test {
 protected:
  ~LiveStream() override { runtime_.shutdown(); }

  std::filesystem::path log_path(const std::string& name) { return dir_.path() / name; }

  // Spawns the task with a fresh channel; `done_` is notified when it ends.
  void start(const std::string& url, LiveConfig config = fast_config(),
             std::shared_ptr<const net::TlsConfig> tls = nullptr) {
    auto [sink, commands] = make_live_channel();
    sink_ = sink;
    LiveStreamArgs args{url, token_, config, tls, std::move(commands), events_};
    auto run = [](LiveStreamArgs args, std::shared_ptr<std::atomic<bool>> ended,
                  std::shared_ptr<runtime::Notify> done) -> runtime::Task<void> {
      co_await live_stream_task(std::move(args));
      *ended = true;
      done->notify_one();
    };
    runtime_.handle().spawn("live stream", run(std::move(args), ended_, done_));
  }

  std::string url(int port, const char* host = "127.0.0.1", bool tls = false) {
    return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(port) +
           "/api/v1/encounters/" + kEncounter + "/live";
  }

  void feed(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t k = from; k < to; ++k) sink_->on_chunk(chunk_bytes(k), k * kChunkSamples);
  }

  // Waits for the task's end; false after `limit`.
  bool wait_ended(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!*ended_) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  bool wait_connections(std::vector<bool> want, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (events_->connections() != want) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // When each connection event was sent, in order.
  std::vector<std::chrono::steady_clock::time_point> connection_times() {
    std::vector<std::chrono::steady_clock::time_point> out;
    for (auto& e : events_->entries()) {
      if (std::holds_alternative<events::LiveConnection>(e.event)) out.push_back(e.at);
    }
    return out;
  }

  // The chunk indices, in order, of the frames of one connection; -1 for bytes that match no
  // chunk exactly.
  static std::vector<long> chunk_indices(const Connection& c) {
    std::vector<long> out;
    for (const auto& b : c.binaries) {
      if (b.size() < 4) {
        out.push_back(-1);
        continue;
      }
      std::uint32_t k = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24);
      out.push_back(b == chunk_bytes(k) ? static_cast<long>(k) : -1);
    }
    return out;
  }

  static std::vector<long> range(long from, long to) {
    std::vector<long> out;
    for (long k = from; k < to; ++k) out.push_back(k);
    return out;
  }

  static std::string start_at(long chunk) { return start_text(chunk * kChunkSamples); }

  testing::CapturedLog log_;
  net::testing::TempDir dir_;
  runtime::Runtime runtime_;
  std::shared_ptr<testing::CapturedEvents> events_ = std::make_shared<testing::CapturedEvents>();
  std::shared_ptr<LiveSink> sink_;
  std::string token_ = "tok\"en\\";
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::Notify> done_ = std::make_shared<runtime::Notify>();
};

const std::string kReady = R"({"type":"ready"})";

// The whole conversation of one connection, plain and over TLS with a test CA. Over TLS the
// address names the host "localhost", which this binary's own lookup answers with the peer's
// 127.0.0.1 (test_support/test_lookup.hpp), whatever the machine's /etc/hosts says.
class LiveStreamConversation : public LiveStream, public ::testing::WithParamInterface<bool> {};

TEST_P(LiveStreamConversation, ExactTextsConsecutiveFramesStopDrainAndClose) {
  bool tls = GetParam();
  std::shared_ptr<const net::TlsConfig> tls_config;
  PeerOptions options;
  if (tls) {
    auto pki = net::testing::TestPki::create(dir_.path() / "pki");
    tls_config = net::testing::tls_config_trusting(pki.ca_pem());
    options.cert = pki.cert("server");
    options.key = pki.key("server");
  }
  options.script = {{"stop_texts", {R"({"type":"final","text":"끝"})"}}};
  auto peer = LivePeer::start(log_path("peer.log"), options);
  start(url(peer->port(), tls ? "localhost" : "127.0.0.1", tls), fast_config(), tls_config);
  feed(0, 3);  // queued until ready
  ASSERT_TRUE(wait_connections({false, true}));
  feed(3, 6);
  sink_->on_pause();
  sink_->on_chunk(chunk_bytes(6, 700), 6 * kChunkSamples);  // the short chunk before a pause
  sink_->on_resume();
  if (tls) {
    sink_.reset();  // the end of the channel counts as Stop
  } else {
    sink_->on_finish();
  }
  auto stop_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_ended());
  auto took = std::chrono::steady_clock::now() - stop_sent;
  EXPECT_GE(took, fast_config().stop_drain);

  // The stream ends once its Close is out; the peer writes it to its log a moment later.
  auto conns = connections(peer->entries());
  for (int i = 0; i < 100 && !(conns.size() == 1 && !conns.begin()->second.sequence.empty() &&
                               conns.begin()->second.sequence.back() == "close:");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conns = connections(peer->entries());
  }
  ASSERT_EQ(conns.size(), 1u);
  auto& c = conns.begin()->second;
  EXPECT_EQ(c.request["path"], std::string("/api/v1/encounters/") + kEncounter + "/live");
  std::map<std::string, std::string> headers;
  for (auto& h : c.request["headers"]) headers[h[0].get<std::string>()] = h[1];
  EXPECT_EQ(headers["Host"], (tls ? "localhost:" : "127.0.0.1:") + std::to_string(peer->port()));
  EXPECT_EQ(headers.count("Authorization"), 0u);
  EXPECT_EQ(headers.count("Sec-WebSocket-Protocol"), 0u);
  EXPECT_EQ(headers.count("Sec-WebSocket-Extensions"), 0u);
  EXPECT_EQ(c.sequence,
            (std::vector<std::string>{
                R"(text:{"token":"tok\"en\\","type":"auth"})",
                R"(text:{"position_sec":0,"sample_rate":16000,"type":"start"})", "binary",
                "binary", "binary", "binary", "binary", "binary", R"(text:{"type":"pause"})",
                "binary", R"(text:{"type":"resume"})", R"(text:{"type":"stop"})", "close:"}));
  EXPECT_EQ(chunk_indices(c), (std::vector<long>{0, 1, 2, 3, 4, 5, -1}));
  EXPECT_EQ(c.binaries.back(), chunk_bytes(6, 700));
  EXPECT_EQ(events_->names(),
            (std::vector<std::string>{"disconnected", kReady, "connected",
                                      R"({"type":"final","text":"끝"})", "disconnected"}));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, LiveStreamConversation, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_F(LiveStream, CertificateForAnotherHostIsRefused) {
  auto pki = net::testing::TestPki::create(dir_.path() / "pki");
  PeerOptions options;
  options.cert = pki.cert("other_host");
  options.key = pki.key("other_host");
  auto peer = LivePeer::start(log_path("peer.log"), options);
  start(url(peer->port(), "localhost", true), fast_config(),
        net::testing::tls_config_trusting(pki.ca_pem()));
  auto until = std::chrono::steady_clock::now() + 5s;
  while (log_.count("실시간 연결 실패") < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  sink_->on_finish();
  ASSERT_TRUE(wait_ended());
  EXPECT_GE(log_.count("실시간 연결 실패"), 2u);
  EXPECT_EQ(events_->connections(), std::vector<bool>{false});
  EXPECT_EQ(count_binaries(peer->entries()), 0u);
}

// Outages made by stopping the server: a short one (the backlog holds the gap) and a long one
// (only the newest 41 chunks survive). Each reconnection's start names its first frame.
TEST_F(LiveStream, OutagesAreBridgedFromTheBacklog) {
  auto first = LivePeer::start(log_path("a.log"), {});
  int port = first->port();
  start(url(port));
  ASSERT_TRUE(wait_connections({false, true}));
  feed(0, 5);
  ASSERT_TRUE(first->wait_for([](const Entries& e) { return count_binaries(e) == 5; }));
  first->stop();
  ASSERT_TRUE(wait_connections({false, true, false}));
  feed(5, 25);  // 20 chunks, under the capacity of 41
  auto second = LivePeer::start(log_path("b.log"), {.script = {{"conn_base", 100}}, .port = port});
  ASSERT_TRUE(wait_connections({false, true, false, true}));
  feed(25, 30);
  ASSERT_TRUE(second->wait_for([](const Entries& e) { return count_binaries(e) == 25; }));
  second->stop();
  ASSERT_TRUE(wait_connections({false, true, false, true, false}));
  feed(30, 100);  // 70 chunks: only the newest 41 are kept
  auto third = LivePeer::start(log_path("c.log"), {.script = {{"conn_base", 200}}, .port = port});
  ASSERT_TRUE(wait_connections({false, true, false, true, false, true}));
  feed(100, 103);
  sink_->on_finish();
  ASSERT_TRUE(wait_ended());

  auto a = connections(first->entries());
  auto b = connections(second->entries());
  auto c = connections(third->entries());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(chunk_indices(a.begin()->second), range(0, 5));
  EXPECT_EQ(b.begin()->second.texts.at(1), start_at(5));
  EXPECT_EQ(chunk_indices(b.begin()->second), range(5, 30));
  EXPECT_EQ(c.begin()->second.texts.at(1), start_at(59));
  EXPECT_EQ(chunk_indices(c.begin()->second), range(59, 103));
  EXPECT_EQ(events_->connections(),
            (std::vector<bool>{false, true, false, true, false, true, false}));
}

// The production durations over a short outage: the reconnection follows half a second after
// the broken connection, and the stop drains for three seconds.
TEST_F(LiveStream, RealDurationsOverAShortOutage) {
  auto first = LivePeer::start(log_path("a.log"), {});
  int port = first->port();
  start(url(port), LiveConfig{});
  ASSERT_TRUE(wait_connections({false, true}));
  feed(0, 4);
  ASSERT_TRUE(first->wait_for([](const Entries& e) { return count_binaries(e) == 4; }));
  first->stop();
  ASSERT_TRUE(wait_connections({false, true, false}));
  feed(4, 12);
  auto second = LivePeer::start(log_path("b.log"), {.script = {{"conn_base", 100}}, .port = port});
  ASSERT_TRUE(wait_connections({false, true, false, true}, 5s));
  // Timed by the events themselves: the task announces the loss before its wait starts and
  // the new connection after it ends, whereas the polling above notices each one late.
  auto times = connection_times();
  EXPECT_GE(times.at(3) - times.at(2), 500ms);
  feed(12, 14);
  sink_->on_finish();
  ASSERT_TRUE(wait_ended(10s));
  // The peer writes the Close to its log a moment after the stream has sent it and ended.
  EXPECT_TRUE(second->wait_for([](const Entries& e) {
    auto conns = connections(e);
    return !conns.empty() && !conns.begin()->second.sequence.empty() &&
           conns.begin()->second.sequence.back() == "close:";
  }));
  auto b = connections(second->entries());
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.begin()->second.texts.at(1), start_at(4));
  EXPECT_EQ(chunk_indices(b.begin()->second), range(4, 14));
}

TEST_F(LiveStream, ServerAnsweringPingsStaysConnectedThroughSilence) {
  auto peer = LivePeer::start(log_path("peer.log"), {});
  start(url(peer->port()));
  ASSERT_TRUE(wait_connections({false, true}));
  std::this_thread::sleep_for(fast_config().silence_limit * 4);
  sink_->on_finish();
  ASSERT_TRUE(wait_ended());
  auto conns = connections(peer->entries());
  ASSERT_EQ(conns.size(), 1u);
  auto& seq = conns.begin()->second.sequence;
  EXPECT_GE(std::count(seq.begin(), seq.end(), "ping"), 8);
  EXPECT_EQ(log_.count("서버 응답이 없어"), 0u);
}

TEST_F(LiveStream, FrozenServerIsLeftAfterTheSilenceLimitAndReconnected) {
  auto peer = LivePeer::start(log_path("peer.log"), {});
  start(url(peer->port()));
  ASSERT_TRUE(wait_connections({false, true}));
  auto frozen = std::chrono::steady_clock::now();
  peer->freeze();
  ASSERT_TRUE(wait_connections({false, true, false}, 5s));
  auto left = std::chrono::steady_clock::now();
  // The silence is counted from the last answer, which can have come up to one keep-alive before
  // the freeze.
  EXPECT_GE(left - frozen, fast_config().silence_limit - fast_config().keepalive_interval);
  EXPECT_EQ(log_.count("WARN quorvel_lib::live 서버 응답이 없어 실시간 연결을 다시 맺습니다"), 1u);
  peer->thaw();
  ASSERT_TRUE(wait_connections({false, true, false, true}, 5s));
  sink_->on_finish();
  ASSERT_TRUE(wait_ended());
}

// A frozen server stops reading: once the socket buffers are full a send cannot finish, and
// after send_timeout the connection is given up.
TEST_F(LiveStream, SendThatCannotFinishIsBoundedBySendTimeout) {
  auto peer = LivePeer::start(log_path("peer.log"), {});
  auto config = fast_config();
  config.silence_limit = 60s;  // only the send time limit may end this connection
  config.send_timeout = 300ms;
  start(url(peer->port()), config);
  ASSERT_TRUE(wait_connections({false, true}));
  peer->freeze();
  feed(0, 6000);  // 23 MB, more than loopback buffers hold
  ASSERT_TRUE(wait_connections({false, true, false}, 20s));
  EXPECT_EQ(log_.count("WARN quorvel_lib::live 실시간 전송 시간 초과"), 1u);
  peer->thaw();
  sink_->on_finish();
  ASSERT_TRUE(wait_ended(20s));
}

// Every JSON text reaches the page; only an object whose type is "ready" counts, once.
TEST_F(LiveStream, OnlyTheReadyObjectStartsStreamingAndOnlyOnce) {
  PeerOptions options;
  options.script = {{"ready_text", R"("ready")"},
                    {"after_ready",
                     {R"({"type":"Ready"})", "not json {", R"({"type":"ready","session":3})",
                      R"({"type":"ready"})"}}};
  auto peer = LivePeer::start(log_path("peer.log"), options);
  start(url(peer->port()));
  feed(0, 2);
  ASSERT_TRUE(peer->wait_for([](const Entries& e) { return count_binaries(e) == 2; }));
  sink_->on_finish();
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(events_->names(),
            (std::vector<std::string>{"disconnected", R"("ready")", R"({"type":"Ready"})",
                                      R"({"type":"ready","session":3})", "connected",
                                      R"({"type":"ready"})", "disconnected"}));
  EXPECT_EQ(log_.count("서버가 JSON이 아닌 글을 보냈습니다"), 1u);
  EXPECT_EQ(log_.count("not json"), 0u);
}

// A server that never sends ready: the chunks of the wait are kept untrimmed, trimmed to the
// newest 41 when the connection is left, and a stop while waiting sends `stop` but no audio.
TEST_F(LiveStream, NeverReadyServerIsLeftAndItsChunksTrimmed) {
  PeerOptions options;
  options.script = {{"ready", "never"}};
  auto peer = LivePeer::start(log_path("peer.log"), options);
  auto config = fast_config();
  config.ready_timeout = 1500ms;  // time for all 50 chunks to be taken in, even under TSan
  start(url(peer->port()), config);
  ASSERT_TRUE(peer->wait_for([](const Entries& e) { return count_requests(e) == 1; }));
  feed(0, 50);
  ASSERT_TRUE(peer->wait_for([](const Entries& e) { return count_requests(e) == 2; }));
  EXPECT_EQ(log_.count("서버가 ready를 보내지 않았습니다"), 1u);
  auto second = [&] { return connections(peer->entries())[2]; };
  ASSERT_TRUE(peer->wait_for([&](const Entries&) { return second().texts.size() == 2; }));
  EXPECT_EQ(second().texts.at(1), start_at(9));
  sink_->on_finish();
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(second().texts.back(), stop_text());
  EXPECT_EQ(count_binaries(peer->entries()), 0u);
  EXPECT_EQ(events_->connections(), std::vector<bool>{false});
}

// A slow opening keeps only the newest 41 chunks; a late ready then flushes them and the chunks
// of the wait, oldest first, before the chunks that come after.
TEST_F(LiveStream, SlowOpeningAndLateReadyStreamTheKeptChunksInOrder) {
  PeerOptions options;
  options.script = {{"handshake_delay", 0.5}, {"ready", 0.3}};
  auto peer = LivePeer::start(log_path("peer.log"), options);
  auto config = fast_config();
  config.ready_timeout = 2s;
  start(url(peer->port()), config);
  ASSERT_TRUE(peer->wait_for([](const Entries& e) { return count_requests(e) == 1; }));
  feed(0, 60);  // while the opening waits: trimmed to the newest 41
  auto started = [&] { return connections(peer->entries())[1].texts.size() >= 2; };
  ASSERT_TRUE(peer->wait_for([&](const Entries&) { return started(); }));
  feed(60, 70);  // while waiting for ready: kept whole
  ASSERT_TRUE(wait_connections({false, true}));
  feed(70, 73);
  ASSERT_TRUE(peer->wait_for([](const Entries& e) { return count_binaries(e) == 54; }));
  sink_->on_finish();
  ASSERT_TRUE(wait_ended());
  auto conns = connections(peer->entries());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[1].texts.at(1), start_at(19));
  EXPECT_EQ(chunk_indices(conns[1]), range(19, 73));
}

TEST_F(LiveStream, StopWhileConnectingOrWaitingToReconnectSendsNothing) {
  struct Case {
    const char* name;
    bool closed_port;
  } cases[] = {{"connecting", false}, {"waiting to reconnect", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *ended_ = false;
    events_ = std::make_shared<testing::CapturedEvents>();
    std::unique_ptr<LivePeer> peer;
    int port;
    if (c.closed_port) {
      port = testing::unused_port();
    } else {
      peer = LivePeer::start(log_path(std::string("peer-") + c.name),
                             {.script = {{"handshake_delay", 5}}});
      port = peer->port();
    }
    start(url(port));
    if (peer) {
      ASSERT_TRUE(peer->wait_for([](const Entries& e) { return count_requests(e) == 1; }));
    } else {
      std::this_thread::sleep_for(100ms);
    }
    feed(0, 2);
    sink_->on_finish();
    ASSERT_TRUE(wait_ended(1s));
    EXPECT_EQ(events_->connections(), std::vector<bool>{false});
    if (peer) {
      for (const auto& e : peer->entries()) EXPECT_FALSE(e.contains("frame")) << e.dump();
    }
  }
}

TEST_F(LiveStream, PauseWhileDisconnectedIsSentAfterStart) {
  int port = testing::unused_port();
  start(url(port));
  feed(0, 2);
  sink_->on_pause();
  std::this_thread::sleep_for(100ms);
  auto peer = LivePeer::start(log_path("peer.log"), {.port = port});
  ASSERT_TRUE(wait_connections({false, true}, 5s));
  sink_->on_finish();
  ASSERT_TRUE(wait_ended());
  auto conns = connections(peer->entries());
  ASSERT_EQ(conns.size(), 1u);
  auto& texts = conns.begin()->second.texts;
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[1], start_at(0));
  EXPECT_EQ(texts[2], pause_text());
  EXPECT_EQ(chunk_indices(conns.begin()->second), range(0, 2));
}

TEST_F(LiveStream, FailedOpeningsBackOffDoublingUpToTheLimit) {
  auto config = fast_config();
  start(url(testing::unused_port()), config);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (log_.count("실시간 연결 실패") < 7 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  sink_->on_finish();
  ASSERT_TRUE(wait_ended());
  auto times = log_.times_of("실시간 연결 실패");
  ASSERT_GE(times.size(), 7u);
  std::vector<std::chrono::milliseconds> want = {50ms, 100ms, 200ms, 400ms, 400ms, 400ms};
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]);
    EXPECT_GE(gap, want[i]) << i;
    EXPECT_LT(gap, want[i] + 250ms) << i;
  }
}

// Every connection reaches ready and is then closed by the server: each reconnection waits the
// initial 50 ms again instead of doubling (which would give 50, 100, 200 ms).
TEST_F(LiveStream, ServerClosingMidStreamIsReconnectedAfterTheInitialWait) {
  struct Case {
    const char* mode;
  } cases[] = {{"close"}, {"abort"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    *ended_ = false;
    events_ = std::make_shared<testing::CapturedEvents>();
    PeerOptions options;
    options.script = {{"close_after", 1}, {"close_mode", c.mode}};
    auto peer = LivePeer::start(log_path(std::string("peer-") + c.mode), options);
    start(url(peer->port()));
    for (std::uint32_t k = 0; k < 4; ++k) {
      std::vector<bool> want = {false};
      for (std::uint32_t i = 0; i <= k; ++i) want.push_back(true), want.push_back(false);
      want.pop_back();
      ASSERT_TRUE(wait_connections(want)) << k;
      feed(k, k + 1);
    }
    sink_->on_finish();
    ASSERT_TRUE(wait_ended());
    std::map<int, double> requested, ended;
    for (const auto& e : peer->entries()) {
      if (e.value("event", "") == "request") requested[e["conn"]] = e["t"];
      if (e.value("event", "") == "end") ended[e["conn"]] = e["t"];
    }
    for (int conn = 1; conn <= 3; ++conn) {
      double wait = requested.at(conn + 1) - ended.at(conn);
      EXPECT_GE(wait, 0.045) << conn;
      EXPECT_LT(wait, 0.18) << conn;
    }
    EXPECT_EQ(log_.count("실시간 연결 오류"), 0u);
  }
}

TEST_F(LiveStream, ServerCuttingTcpDuringDrainEndsItAtOnce) {
  PeerOptions options;
  options.script = {{"on_stop", "abort"}};
  auto peer = LivePeer::start(log_path("peer.log"), options);
  auto config = fast_config();
  config.stop_drain = 3s;
  start(url(peer->port()), config);
  ASSERT_TRUE(wait_connections({false, true}));
  sink_->on_finish();
  ASSERT_TRUE(wait_ended(2s));
  auto conns = connections(peer->entries());
  auto& seq = conns.begin()->second.sequence;
  EXPECT_EQ(seq.back(), "text:" + stop_text());
}

// The Close only has to go out: a server that never answers it costs no wait and no warning.
TEST_F(LiveStream, CloseToAServerThatNeverAnswersItEndsAtOnceWithoutWarning) {
  auto peer = LivePeer::start(log_path("peer.log"), {});
  auto config = fast_config();
  config.stop_drain = 1s;  // time to freeze the server before the Close goes out
  start(url(peer->port()), config);
  ASSERT_TRUE(wait_connections({false, true}));
  sink_->on_finish();
  ASSERT_TRUE(peer->wait_for([](const Entries& e) {
    return !e.empty() && e.back().value("text", "") == stop_text();
  }));
  peer->freeze();  // reads nothing more, so it never answers the Close
  ASSERT_TRUE(wait_ended());
  EXPECT_EQ(log_.count("실시간 전송"), 0u);
  peer->thaw();
  // The frame was on its way all along: the thawed server reads it.
  ASSERT_TRUE(peer->wait_for([](const Entries& e) {
    auto conns = connections(e);
    return !conns.empty() && !conns.begin()->second.sequence.empty() &&
           conns.begin()->second.sequence.back() == "close:";
  }));
}

// A lookup under way cannot be cut off by closing the socket; the connect limit bounds it all
// the same, and the stream goes on to its next attempt while the lookup still hangs.
TEST_F(LiveStream, NameLookupThatHangsIsBoundByTheConnectLimit) {
  auto config = fast_config();
  config.connect_timeout = 200ms;
  start(std::string("ws://") + test_support::hanging_lookup::kHost + ":80/api/v1/encounters/" +
            kEncounter + "/live",
        config);
  auto until = std::chrono::steady_clock::now() + 3s;
  while (log_.count("실시간 연결 실패: 연결 시간 초과") < 2 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(log_.count("실시간 연결 실패: 연결 시간 초과"), 2u);
  EXPECT_EQ(test_support::hanging_lookup::running(), 1);  // the first one is still under way
  test_support::hanging_lookup::release();
  sink_->on_finish();
  ASSERT_TRUE(wait_ended());
}

}  // namespace
}  // namespace quorvel::live
