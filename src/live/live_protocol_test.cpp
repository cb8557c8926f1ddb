/*
 * Checks the texts and addresses of the live protocol with tables of inputs and exact expected
 * strings, then the sizing and trimming of the backlog that holds audio between connections.
 * CapturedEvents and CapturedLog stand in for the page and the log, which lets the tests assert
 * both what is passed on and what is kept out. No network is used.
 */
#include "live/live_protocol.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live/live_config.hpp"
#include "live/live_stream.hpp"
#include "live/testing/capture.hpp"

namespace quorvel::live {
namespace {

using namespace std::chrono_literals;

TEST(LiveAddress, ChangesOnlyTheSchemeAndAddsThePath) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"https://clinic.example", "wss://clinic.example/api/v1/encounters/E/live"},
      {"https://clinic.example:8443/base", "wss://clinic.example:8443/base/api/v1/encounters/E/live"},
      {"http://10.0.0.5:8000", "ws://10.0.0.5:8000/api/v1/encounters/E/live"},
      {"http://http://host", "ws://host/api/v1/encounters/E/live"},
  };
  for (const auto& c : cases) EXPECT_EQ(live_address(c.server, "E"), c.want) << c.server;
}

// A refused address needs only its first two fields; the pointers left out are null.
TEST(LiveEndpoint, SplitsHostPortAndTarget) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  } cases[] = {
      {"wss://clinic.example/api/live", true, true, "clinic.example", "443", "clinic.example", "/api/live"},
      {"ws://127.0.0.1:8000/x", true, false, "127.0.0.1", "8000", "127.0.0.1:8000", "/x"},
      {"ws://[::1]:9000/x", true, false, "::1", "9000", "[::1]:9000", "/x"},
      {"ws://user@host", true, false, "host", "80", "host", "/"},
      {"ftp://host/x", false},
      {"ws:///x", false},
      {"ws://host:80a/x", false},
  };
  for (const auto& c : cases) {
    // A new endpoint per case keeps a value from an earlier address from hiding a field that was
    // not set.
    LiveEndpoint e;
    ASSERT_EQ(parse_endpoint(c.url, e), c.ok) << c.url;
    // Must come before the comparisons, since comparing a std::string with a null pointer is
    // undefined.
    if (!c.ok) continue;
    EXPECT_EQ(e.tls, c.tls) << c.url;
    EXPECT_EQ(e.host, c.host) << c.url;
    EXPECT_EQ(e.port, c.port) << c.url;
    EXPECT_EQ(e.host_header, c.host_header) << c.url;
    EXPECT_EQ(e.target, c.target) << c.url;
  }
}

// The positions are samples / 16000: 12344 gives 0.7715 and 57600960 gives 3600.06. A whole second
// keeps its digit after the point, while sample 0 is a bare 0.
TEST(LiveMessages, AreCompactWithSortedKeys) {
  struct Case {
    std::uint64_t sample;
    const char* want;
  } cases[] = {
      {0, R"({"position_sec":0,"sample_rate":16000,"type":"start"})"},
      {1920, R"({"position_sec":0.12,"sample_rate":16000,"type":"start"})"},
      {16000, R"({"position_sec":1.0,"sample_rate":16000,"type":"start"})"},
      {12344, R"({"position_sec":0.7715,"sample_rate":16000,"type":"start"})"},
      {57600960, R"({"position_sec":3600.06,"sample_rate":16000,"type":"start"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(start_text(c.sample), c.want) << c.sample;
  // Quote, backslash and control character are escaped, while the Hangul syllable stays as UTF-8.
  EXPECT_EQ(auth_text("a\"b\\c\x01한"), "{\"token\":\"a\\\"b\\\\c\\u0001한\",\"type\":\"auth\"}");
  // 0xFF can't occur in UTF-8, so the replacement character U+FFFD, bytes EF BF BD, takes its
  // place.
  EXPECT_EQ(auth_text("\xff"), "{\"token\":\"\xEF\xBF\xBD\",\"type\":\"auth\"}");
  EXPECT_EQ(pause_text(), R"({"type":"pause"})");
  EXPECT_EQ(resume_text(), R"({"type":"resume"})");
  EXPECT_EQ(stop_text(), R"({"type":"stop"})");
}

// The type must be exactly the string "ready" inside an object; a bare string, another case or an
// array is forwarded without counting as ready. Text that is not JSON leaves one log line and no
// event.
TEST(ForwardServerText, PassesOnJsonAndRecognisesOnlyTheReadyObject) {
  struct Case {
    const char* text;
    bool forwarded;
    bool ready;
  } cases[] = {
      {R"({"type":"ready"})", true, true},
      {R"({"type":"ready","session":7})", true, true},
      {R"("ready")", true, false},
      {R"({"type":"Ready"})", true, false},
      {R"({"type":["ready"]})", true, false},
      {R"({"type":"partial","text":"기침"})", true, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    auto events = std::make_shared<testing::CapturedEvents>();
    testing::CapturedLog log;
    EXPECT_EQ(forward_server_text(c.text, *events), c.ready) << c.text;
    auto got = events->messages();
    if (c.forwarded) {
      EXPECT_EQ(got, std::vector<std::string>{c.text});
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_TRUE(got.empty());
      ASSERT_EQ(log.lines().size(), 1u);
    }
  }
}

TEST(ForwardServerText, WarningNamesThePositionButNotTheText) {
  auto events = std::make_shared<testing::CapturedEvents>();
  testing::CapturedLog log;
  // The string is never closed, so parsing fails after the patient's words have been read, just
  // when the parser's message would quote them.
  forward_server_text(R"({"text":"환자 비밀)", *events);
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0];
  // rfind from position 0 can match only at the start, so this tests the prefix of the line.
  EXPECT_EQ(line.rfind("WARN quorvel_lib::live 서버가 JSON이 아닌 글을 보냈습니다: ", 0), 0u) << line;
  EXPECT_NE(line.find("line 1, column"), std::string::npos) << line;
  EXPECT_EQ(line.find("비밀"), std::string::npos) << line;
}

// 119 ms is less than one chunk and 0 ms holds none, yet both give 1.
TEST(LiveBacklog, CapacityIsWholeChunksOfTheBacklogAtLeastOne) {
  struct Case {
    std::chrono::milliseconds backlog;
    std::size_t capacity;
  } cases[] = {{5000ms, 41}, {240ms, 2}, {120ms, 1}, {119ms, 1}, {0ms, 1}};
  for (const auto& c : cases) EXPECT_EQ(backlog_capacity(c.backlog), c.capacity) << c.backlog.count();
}

TEST(LiveBacklog, ApplyKeepsNewestChunksWhileDisconnectedAndStopsAtTheEnd) {
  // 360 ms is room for 3 chunks. Each chunk below is 3840 bytes, which is 1920 samples of two
  // bytes or 120 ms.
  LiveBacklog backlog(360ms, std::make_shared<testing::CapturedEvents>());
  for (std::uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(backlog.apply(commands::Audio{std::vector<std::uint8_t>(3840), i * 1920}),
              LiveBacklog::Next::go_on);
  }
  ASSERT_EQ(backlog.frames.size(), 3u);
  // Chunks 0 and 1 were pushed out, so the oldest one left starts at sample 3840. The position
  // still counts all five chunks and stands at 9600.
  EXPECT_EQ(backlog.frames.front().start_sample, 2u * 1920);
  EXPECT_EQ(backlog.position, 5u * 1920);
  backlog.connected = true;
  backlog.apply(commands::Audio{std::vector<std::uint8_t>(100), 5 * 1920});
  EXPECT_EQ(backlog.frames.size(), 4u);  // not trimmed while a connection waits for ready
  // 100 bytes are 50 samples, so a short chunk moves the position by its real length: 9650.
  EXPECT_EQ(backlog.position, 5u * 1920 + 50);
  backlog.apply(commands::Pause{});
  EXPECT_TRUE(backlog.paused);
  backlog.apply(commands::Resume{});
  EXPECT_FALSE(backlog.paused);
  EXPECT_EQ(backlog.apply(commands::Stop{}), LiveBacklog::Next::stop);
  // An empty optional in place of a command ends the stream just as Stop does.
  EXPECT_EQ(backlog.apply(std::nullopt), LiveBacklog::Next::stop);
}

}  // namespace
}  // namespace quorvel::live
