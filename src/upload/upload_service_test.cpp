/*
 * Runs the upload service and its worker against a local HTTPS server and checks four places after
 * each step: the events sent, the requests received, the queue in memory and the queue file. A
 * test puts recordings into the data folder, calls `create`, starts the worker and supplies a
 * target; the worker sends nothing until it has one. Waiting for a number of events is the usual
 * way to know that the worker has come far enough. Two tests replace the upload itself by a hook
 * to look at the loop alone, and the last two check the rules for choice, delay, time limit and
 * replies as plain functions.
 */
#include "upload/upload_service.hpp"

#include <sys/stat.h>

#include <condition_variable>

#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "net/testing/test_pki.hpp"
#include "net/testing/tls_config_testing.hpp"
#include "upload/server_address.hpp"
#include "upload/test_support.hpp"
#include "upload/upload_worker.hpp"

namespace quorvel::upload {
namespace {

using namespace std::chrono_literals;
using net::testing::TempDir;
using net::testing::TestPki;
using test::LogCapture;
using test::read_file;
using test::UploadServer;
using test::write_file;

// One encounter serves all recordings, since the items are told apart by client id.
constexpr const char* kEnc = "e1b2c3d4-0000-4000-8000-00000000000e";
constexpr const char* kA = "a0000000-0000-4000-8000-00000000000a";
constexpr const char* kB = "b0000000-0000-4000-8000-00000000000b";
constexpr const char* kC = "c0000000-0000-4000-8000-00000000000c";
constexpr const char* kNotFound = "기기에서 녹음 파일을 찾을 수 없습니다.";

// Collects events from whichever thread sends them: the worker's, or the one that queues a
// recording. Only upload states are expected; `std::get` throws on another kind of event.
class EventLog final : public EventSink {
 public:
  void emit(AppEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::get<events::UploadState>(event));
    changed_.notify_all();
  }
  // Waits until `n` events have come; returns them all.
  std::vector<events::UploadState> wait_for(std::size_t n,
                                            std::chrono::milliseconds limit = 60s) {
    // Returns at the limit as well, with fewer events than asked for, and may return more. Callers
    // therefore assert the size before they index.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  // A look without waiting, for checks that nothing, or nothing more, was sent.
  std::vector<events::UploadState> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<events::UploadState> events_;
};

// Waits for the server's first request; false after a minute without one (a refused handshake
// never gets there), so that the test fails instead of hanging.
bool first_request_arrives(const UploadServer& server) {
  // Polls every 10 ms, as the server offers no signal to wait on here.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (server.requests().empty()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string wav(std::size_t data_bytes) {
  auto header = audio::build_wav_header(data_bytes);
  std::string bytes(header.begin(), header.end());
  // A running pattern (1, 14, 27, ...) instead of one repeated byte, so that data shifted or cut
  // on its way to the server differs from the file.
  for (std::size_t i = 0; i < data_bytes; ++i) bytes.push_back(static_cast<char>(i * 13 + 1));
  return bytes;
}

using State = std::pair<std::string, std::optional<std::string>>;  // phase, error

// Narrows the log to one item in the order sent, which lets a test state an item's whole course
// even when events of other items are mixed in.
std::vector<State> states_of(const std::vector<events::UploadState>& events,
                             const std::string& client_id) {
  std::vector<State> out;
  for (const auto& e : events) {
    if (e.client_id == client_id) out.emplace_back(std::string(phase_name(e.state)), e.error);
  }
  return out;
}

// The certificates are made once for the suite and shared; folder, server, event log and service
// are new for each test. Changes to `timings_` and `hooks_` must come before `create`, which hands
// them to the service.
class UploadServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = new TempDir;
    pki_ = new TestPki(TestPki::create(suite_dir_->path() / "pki"));
  }
  static void TearDownTestSuite() {
    // The keys lie inside the suite folder, so their owner goes before the folder does.
    delete pki_;
    delete suite_dir_;
  }
  UploadServiceTest() {
    std::filesystem::create_directories(data() / "recordings");
    server_ = std::make_unique<UploadServer>(dir_.path() / "server", pki_->cert("server"),
                                             pki_->key("server"));
    timings_.retry_base = 30s;  // no retry inside a test unless it asks for one
    timings_.retry_max = 60s;
  }
  ~UploadServiceTest() override {
    runtime_.reset();  // drops the worker before the service goes
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path rec(const char* client) const {
    return recording_path(data(), kEnc, client);
  }
  // May be called twice in one test: the second call stands for a restart on the same data folder
  // and replaces the service, while the event log goes on.
  void create() {
    auto created = UploadService::create(data(), events_,
                                         net::testing::tls_config_trusting(pki_->ca_pem()),
                                         timings_, hooks_);
    ASSERT_TRUE(created);
    service_ = *created;
  }
  // Spawns the worker coroutine directly instead of through `spawn_worker`, which has no parameter
  // for hooks.
  void start_worker(WorkerHooks hooks = {}) {
    runtime_ = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{2});
    runtime_->handle().spawn("upload worker",
                             upload_worker(service_, runtime_->handle(), std::move(hooks)));
  }
  // The target is set first and the wake follows: a worker woken earlier could scan, find no
  // target and go back to waiting.
  void set_target(std::string token = "tok") {
    service_->with_inner([&](UploadInner& inner) {
      inner.target = UploadTarget{server_->base(), std::move(token)};
    });
    service_->wake();
  }
  // Copies the item while the mutex is held, since the pointer from `find` is not protected after
  // it. An item that is not queued gives one with empty ids.
  UploadItem queued(const char* client) {
    return service_->with_inner([&](UploadInner& inner) {
      UploadItem* item = inner.queue.find(client);
      return item ? *item : UploadItem{};
    });
  }
  // Reads the file anew, so it shows what was saved and not what the service holds in memory.
  std::vector<UploadItem> file_items() const {
    return UploadQueue::load(data() / "uploads.json").items();
  }

  static TempDir* suite_dir_;
  static TestPki* pki_;
  TempDir dir_;
  LogCapture log_;
  std::unique_ptr<UploadServer> server_;
  UploadTimings timings_;
  RecoveryHooks hooks_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::shared_ptr<UploadService> service_;
  std::unique_ptr<runtime::Runtime> runtime_;
};
TempDir* UploadServiceTest::suite_dir_ = nullptr;
TestPki* UploadServiceTest::pki_ = nullptr;

TEST_F(UploadServiceTest, UploadsAcceptedFailedAndMissingRecordings) {
  // Written before `create`, which reads the file once at the start; from then on the service's
  // memory counts.
  UploadQueue queue(data() / "uploads.json");
  for (const char* id : {kA, kB, kC}) {
    queue.insert_or_replace({id, kEnc, 0.5, "2025-03-14T09:15:30Z", 0, std::nullopt});
    write_file(rec(id), wav(16'000));
  }
  ASSERT_TRUE(queue.save());
  std::string a_bytes = read_file(rec(kA));
  server_->plan({{"by_client",
                  {{kA, {{"status", 201}, {"body", R"({"id":"srv-1"})"}}},
                   {kB, {{"status", 500}, {"body", R"({"error":{"message":"디스크 가득"}})"}}}}}});
  create();
  // Removing it earlier would not do: `create` drops items whose recording is gone, and the worker
  // would not meet the missing file at all.
  std::filesystem::remove(rec(kC));  // deleted by hand after start
  start_worker();
  auto before = Clock::now();
  set_target();

  // Two events for each of three items. There is no "pending", as the items came from the file and
  // not through `queue_recording`.
  auto events = events_->wait_for(6);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(states_of(events, kA), (std::vector<State>{{"uploading", {}}, {"done", {}}}));
  EXPECT_EQ(states_of(events, kB),
            (std::vector<State>{{"uploading", {}}, {"failed", "디스크 가득"}}));
  EXPECT_EQ(states_of(events, kC), (std::vector<State>{{"uploading", {}}, {"failed", kNotFound}}));
  EXPECT_EQ(events[0].client_id, kA);  // queue order, one at a time
  EXPECT_EQ(events[2].client_id, kB);
  EXPECT_EQ(events[4].client_id, kC);

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);  // nothing sent for the missing file
  EXPECT_EQ(requests[0]["path"], std::string("/api/v1/encounters/") + kEnc + "/recordings");
  // The first part is the duration, sent with three decimals: 0.5 becomes "0.500".
  EXPECT_EQ(requests[0]["parts"][0]["text"], "0.500");
  EXPECT_EQ(server_->received_file(0), a_bytes);
  // An accepted recording is deleted from the device; a refused one must stay for the next
  // attempt.
  EXPECT_FALSE(std::filesystem::exists(rec(kA)));
  EXPECT_TRUE(std::filesystem::exists(rec(kB)));

  // The accepted item and the one without a file have both left the queue. Only the refused one
  // remains, with its attempt count and error saved.
  auto items = file_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].client_id, kB);
  EXPECT_EQ(items[0].attempts, 1u);
  EXPECT_EQ(items[0].last_error, "디스크 가득");

  service_->with_inner([&](UploadInner& inner) {
    EXPECT_FALSE(inner.uploading);
    ASSERT_EQ(inner.retry_at.size(), 1u);
    // The clock was read before the target was set, so the retry time is at least 30 s after it.
    // The upper bound leaves one second for all three uploads.
    auto wait = inner.retry_at.at(kB) - before;
    EXPECT_GE(wait, 30s);  // the first failure waits retry_base
    EXPECT_LT(wait, 31s);
    // A 500 says nothing about the login, so the target is kept, unlike after a 401.
    EXPECT_TRUE(inner.target);
  });
  bool warned = false;
  for (const auto& l : log_.lines()) {
    warned |= l.message == std::string("업로드 실패 (") + kB + "): 디스크 가득";
  }
  EXPECT_TRUE(warned);
}

// A recording replaced after start by a link (to a file that could be anything) or by a FIFO is
// not sent, and its item waits as after any failure.
TEST_F(UploadServiceTest, ARecordingReplacedByALinkOrAFifoIsNeitherFollowedNorSent) {
  const std::filesystem::path elsewhere = dir_.path() / "elsewhere.wav";
  // A sendable recording on purpose: if the link were followed, the upload would succeed and the
  // request would show up at the server.
  write_file(elsewhere, wav(16'000));
  UploadQueue queue(data() / "uploads.json");
  for (const char* id : {kA, kB}) {
    queue.insert_or_replace({id, kEnc, 0.5, "2025-03-14T09:15:30Z", 0, std::nullopt});
    write_file(rec(id), wav(16'000));
  }
  ASSERT_TRUE(queue.save());
  create();
  // Exchanged after `create`, so the worker itself has to notice when it opens the file.
  std::filesystem::remove(rec(kA));
  std::filesystem::create_symlink(elsewhere, rec(kA));
  std::filesystem::remove(rec(kB));
  ASSERT_EQ(::mkfifo(rec(kB).c_str(), 0600), 0);
  start_worker();
  set_target();

  auto events = events_->wait_for(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(states_of(events, kA).back().first, "failed");
  EXPECT_EQ(states_of(events, kB).back().second,
            std::optional<std::string>("녹음 파일을 열 수 없습니다. (일반 파일이 아닙니다)"));
  EXPECT_TRUE(server_->requests().empty());
  // Both items are kept for a retry, whereas an item with no file at all is dropped from the
  // queue.
  EXPECT_EQ(file_items().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
}

// Ids become a file name and a server path. An item whose ids are not UUID text, however it got
// into the queue, is dropped unsent, and the file its ids would name is neither sent nor deleted.
TEST_F(UploadServiceTest, AnItemWhoseIdsAreNoUuidsNamesNoFileAndNoServerPath) {
  struct Case {
    std::string encounter_id;
    std::string client_id;
    std::filesystem::path folder;  // made so that the ids' path would lead to `victim`
    std::filesystem::path victim;
  };
  // A recording's path is "recordings/rec_<encounter>_<client>.wav". With the first pair it runs
  // through "rec_x", then two levels up to the data folder and "victim_<client>.wav"; with the
  // second, through "rec_<encounter>_.." and two levels up to "victim.wav". The system resolves
  // ".." only through folders that exist, which is why each case makes its own.
  const Case cases[] = {
      {"x/../../victim", kA, data() / "recordings" / "rec_x", data() / ("victim_" + std::string(kA) + ".wav")},
      {kEnc, "../../../victim", data() / "recordings" / ("rec_" + std::string(kEnc) + "_.."),
       data() / "victim.wav"},
  };
  create();
  for (const Case& c : cases) {
    std::filesystem::create_directories(c.folder);
    write_file(c.victim, wav(16'000));
    // Proves that the setup works: the path built from the ids does reach the victim. Otherwise
    // the checks below would pass for the wrong reason.
    ASSERT_TRUE(read_file(recording_path(data(), c.encounter_id, c.client_id)) == wav(16'000));
    // Put into memory directly, because loading the queue file would already have dropped these
    // items.
    service_->with_inner([&](UploadInner& inner) {
      inner.queue.insert_or_replace(
          {c.client_id, c.encounter_id, 0.5, "2025-03-14T09:15:30Z", 0, std::nullopt});
    });
  }
  start_worker();
  set_target();

  auto events = events_->wait_for(4);
  ASSERT_EQ(events.size(), 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_id + " " + c.encounter_id);
    EXPECT_EQ(states_of(events, c.client_id).back(),
              State("failed", std::string("기기에서 녹음 파일을 찾을 수 없습니다.")));
    // An upload that had followed the ids would have deleted the file on success, so its bytes are
    // compared as well as the request count.
    EXPECT_TRUE(read_file(c.victim) == wav(16'000));
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(service_->with_inner([](UploadInner& inner) { return inner.queue.items().empty(); }));
}

TEST_F(UploadServiceTest, RetriesWithGrowingDelays) {
  timings_.retry_base = 300ms;
  timings_.retry_max = 700ms;
  write_file(rec(kB), wav(1000));
  server_->plan({{"default", {{"status", 503}, {"body", ""}}}});
  create();
  auto start = Clock::now();
  // Queued before the worker starts, so "pending" is certain to be the first event, and the first
  // scan finds the item due.
  ASSERT_TRUE(service_->queue_recording({kB, kEnc, 0.1, "t", 0, std::nullopt},
                                        UploadTarget{server_->base(), "tok"}));
  start_worker();
  // pending, then four attempts of uploading + failed
  auto events = events_->wait_for(9);
  // The three pauses between four attempts add up to 1600 ms; the time of the requests comes on
  // top.
  EXPECT_GE(Clock::now() - start, 300ms + 600ms + 700ms);
  ASSERT_GE(events.size(), 9u);
  // Index 0 is "pending", 1 the first "uploading" and 2 its failure.
  EXPECT_EQ(events[2].error, "서버가 녹음을 받지 못했습니다. (HTTP 503)");
  EXPECT_EQ(queued(kB).attempts, 4u);
  // Between the attempts the worker waited 300, 600 and then 700 ms (the cap).
  EXPECT_EQ(server_->requests().size(), 4u);
  // The same rule without a clock: the delay doubles from 300 to 600 ms, and the next step, 1200,
  // is cut to the 700 ms limit.
  EXPECT_EQ(retry_delay(1, timings_), 300ms);
  EXPECT_EQ(retry_delay(2, timings_), 600ms);
  EXPECT_EQ(retry_delay(3, timings_), 700ms);
}

TEST_F(UploadServiceTest, A401ForgetsTheTargetUnlessItWasReplaced) {
  write_file(rec(kA), wav(1000));
  // With "hold" the reply waits until `release`, which gives the test time to change the target
  // while the request is under way.
  server_->plan({{"default", {{"status", 401}, {"body", ""}, {"hold", true}}}});
  create();
  start_worker();
  ASSERT_TRUE(service_->queue_recording({kA, kEnc, 0.1, "t", 0, std::nullopt},
                                        UploadTarget{server_->base(), "old"}));
  // While the server holds its 401, the user logs in again.
  ASSERT_TRUE(first_request_arrives(*server_)) << "no request reached the server";
  // The refusal concerns the old token. Forgetting the target without comparing it would throw
  // away the new login.
  service_->with_inner(
      [&](UploadInner& inner) { inner.target = UploadTarget{server_->base(), "new"}; });
  server_->release();
  auto events = events_->wait_for(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].error, "로그인이 만료되었습니다. 다시 로그인하면 이어서 올립니다.");
  service_->with_inner([&](UploadInner& inner) {
    ASSERT_TRUE(inner.target);
    EXPECT_EQ(inner.target->token, "new");
    // Makes the item due at once; otherwise the worker would wait out the 30 s of `retry_base`.
    inner.retry_at.clear();
  });

  // The same pair that was refused is forgotten; then nothing is sent any more.
  service_->wake();
  events = events_->wait_for(5);
  ASSERT_EQ(events.size(), 5u);
  // This time the target in memory is the very pair that was refused, so it is gone.
  service_->with_inner([&](UploadInner& inner) {
    EXPECT_FALSE(inner.target);
    // With the item due again, the missing target is the one thing left that can hold the worker
    // back.
    inner.retry_at.clear();
  });
  service_->wake();
  // Time for an unwanted third request to arrive before the count is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(queued(kA).attempts, 2u);
}

// The exit aborts the request in flight: the upload is abandoned, not failed.
TEST_F(UploadServiceTest, AnUploadCutByTheExitLeavesItsItemAsItWas) {
  write_file(rec(kA), wav(1000));
  server_->plan({{"default", {{"status", 201}, {"body", R"({"id":1})"}, {"hold", true}}}});
  create();
  start_worker();
  ASSERT_TRUE(service_->queue_recording({kA, kEnc, 0.1, "t", 0, std::nullopt},
                                        UploadTarget{server_->base(), "tok"}));
  ASSERT_TRUE(first_request_arrives(*server_)) << "no request reached the server";
  // Taken while the request is held: the item was saved on queuing, and the abort must add neither
  // an attempt nor an error to it.
  std::string file_before = read_file(data() / "uploads.json");
  service_->abort_uploads();
  // libcurl checks for the abort at least once a second.
  auto events = events_->wait_for(3, 3s);
  EXPECT_EQ(states_of(events, kA), (std::vector<State>{{"pending", {}}, {"uploading", {}}}));
  UploadItem item = queued(kA);
  EXPECT_EQ(item.attempts, 0u);
  EXPECT_FALSE(item.last_error);
  // No retry time either: the item would be due at once at the next start.
  service_->with_inner([&](UploadInner& inner) { EXPECT_TRUE(inner.retry_at.empty()); });
  EXPECT_EQ(read_file(data() / "uploads.json"), file_before);
  EXPECT_TRUE(std::filesystem::exists(rec(kA)));
  for (const auto& l : log_.lines()) EXPECT_EQ(l.message.find("업로드 실패"), std::string::npos);
  server_->release();
}

// An exception that escapes an upload is a failed attempt: the item waits for its retry time
// instead of being taken again at once.
TEST_F(UploadServiceTest, AnUploadEndingInAnExceptionBacksOffLikeAFailure) {
  create();
  std::atomic<int> uploads{0};
  WorkerHooks hooks;
  // Takes the place of the real upload and leaves all bookkeeping undone, so whatever is checked
  // below was done by the worker around it.
  hooks.upload = [&](std::shared_ptr<UploadService>, runtime::Handle, UploadItem,
                     UploadTarget) -> runtime::Task<void> {
    ++uploads;
    throw std::runtime_error("boom");
    // Not reached, but needed: `co_return` makes the lambda a coroutine, so the exception leaves
    // through the awaited task and not from the call that creates it.
    co_return;
  };
  service_->with_inner([&](UploadInner& inner) {
    inner.queue.insert_or_replace({kA, kEnc, 1, "t", 0, std::nullopt});
  });
  auto before = Clock::now();
  start_worker(hooks);
  set_target();
  auto events = events_->wait_for(1, 5s);
  // Long enough for a worker without back-off to take the item again many times.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(uploads.load(), 1);
  EXPECT_EQ(states_of(events_->events(), kA),
            (std::vector<State>{
                {"failed", "녹음을 올리는 중 오류가 났습니다. 잠시 후 자동으로 다시 올립니다."}}));
  service_->with_inner([&](UploadInner& inner) {
    // A mark left behind would claim that an upload is still under way.
    EXPECT_FALSE(inner.uploading);
    ASSERT_EQ(inner.retry_at.count(kA), 1u);
    EXPECT_GE(inner.retry_at.at(kA) - before, timings_.retry_base);
    ASSERT_NE(inner.queue.find(kA), nullptr);
    EXPECT_EQ(inner.queue.find(kA)->attempts, 1u);
  });
  // The item had been inserted in memory only, so finding it in the file shows that the failure
  // was saved.
  ASSERT_EQ(file_items().size(), 1u);
  EXPECT_EQ(file_items()[0].attempts, 1u);
}

TEST_F(UploadServiceTest, AnUnsendableTokenOrAClosedPortIsANetworkFailure) {
  write_file(rec(kA), wav(100));
  create();
  start_worker();
  // A header value cannot contain a line break, so this attempt must end before a request goes
  // out. The user sees the same text as for an unreachable server; the details go to the log.
  ASSERT_TRUE(service_->queue_recording({kA, kEnc, 0.1, "t", 0, std::nullopt},
                                        UploadTarget{server_->base(), "t\r\nX-Injected: 1"}));
  auto events = events_->wait_for(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].error, "서버에 연결할 수 없습니다. 연결되면 자동으로 다시 올립니다.");
  EXPECT_TRUE(server_->requests().empty());
  bool warned = false;
  // `rfind` with position 0 tests for the prefix alone, since the rest of the line depends on the
  // error.
  for (const auto& l : log_.lines()) warned |= l.message.rfind("업로드 요청 오류: ", 0) == 0;
  EXPECT_TRUE(warned);

  service_->with_inner([&](UploadInner& inner) {
    // A port on this machine where nothing is expected to listen, so the connection itself fails.
    inner.target = UploadTarget{"https://127.0.0.1:1", "tok"};
    inner.retry_at.clear();
  });
  service_->wake();
  events = events_->wait_for(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4].error, "서버에 연결할 수 없습니다. 연결되면 자동으로 다시 올립니다.");
  EXPECT_EQ(queued(kA).attempts, 2u);
}

TEST_F(UploadServiceTest, RecoveredRecordingsAreUploadedAndASecondStartChangesNothing) {
  // Two recordings cut off by a crash: one with a half-written frame, one under a name in
  // upper case; the second was made first.
  std::string cut = wav(0) + std::string(3201, '\x05');
  write_file(rec(kA), cut);
  std::string upper = std::string("rec_") + "E1B2C3D4-0000-4000-8000-00000000000E" + "_" +
                      "B0000000-0000-4000-8000-00000000000B" + ".wav";
  write_file(data() / "recordings" / upper, wav(0) + std::string(6400, '\x06'));
  // Fixed creation times put B one second before A. By id A would come first, so the order below
  // can only come from the times.
  hooks_.creation_time = [](const std::filesystem::path& p) {
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    return std::optional(p.filename().string().find("B0000000") != std::string::npos ? t
                                                                                    : t + 1s);
  };
  create();
  service_->with_inner([&](UploadInner& inner) {
    ASSERT_EQ(inner.queue.items().size(), 2u);
    EXPECT_EQ(inner.queue.items()[0].client_id, kB);
    EXPECT_EQ(inner.queue.items()[1].client_id, kA);
    // 3201 bytes are cut to 3200, which is 0.1 s of audio; B's 6400 bytes would be 0.2 s.
    EXPECT_EQ(inner.queue.items()[1].duration_sec, 0.1);
  });
  struct stat before {};
  ::stat((data() / "uploads.json").c_str(), &before);
  log_.clear();
  // Everything is repaired and queued by now, so this start must neither save (the inode stays the
  // same) nor log.
  create();  // a second start
  struct stat after {};
  ::stat((data() / "uploads.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(log_.lines().empty());

  std::string repaired_a = read_file(rec(kA));
  // `rec` spells the ids in lower case, so this reads the file under the canonical name that
  // recovery gave it.
  std::string repaired_b = read_file(rec(kB));
  // A header of 44 bytes and whole frames only; the odd last byte is gone.
  EXPECT_EQ(repaired_a.size(), 44u + 3200u);
  start_worker();
  set_target();
  auto events = events_->wait_for(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(states_of(events, kB), (std::vector<State>{{"uploading", {}}, {"done", {}}}));
  EXPECT_EQ(states_of(events, kA), (std::vector<State>{{"uploading", {}}, {"done", {}}}));
  // B was made first and is sent first, and what the server got is the repaired file, not the one
  // found at the start.
  EXPECT_EQ(server_->received_file(0), repaired_b);
  EXPECT_EQ(server_->received_file(1), repaired_a);
  EXPECT_TRUE(file_items().empty());
  EXPECT_TRUE(std::filesystem::is_empty(data() / "recordings"));
}

TEST_F(UploadServiceTest, AFinishedRecordingIsQueuedSavedAnnouncedAndUploaded) {
  write_file(rec(kA), wav(3200));
  create();
  start_worker();
  // Goes through the recorder's interface to cover the step that turns a finished recording into
  // an item and a target.
  recorder::FinishedRecordingQueue& queue = *service_;
  ASSERT_TRUE(queue.queue_finished_recording(
      {kA, kEnc, 0.1, "2025-03-14T09:15:30Z", server_->base(), "tok"}));
  auto events = events_->wait_for(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(states_of(events, kA),
            (std::vector<State>{{"pending", {}}, {"uploading", {}}, {"done", {}}}));
  EXPECT_EQ(UploadServer::header(server_->requests().at(0), "Authorization"), "Bearer tok");
}

TEST_F(UploadServiceTest, AFailedQueueSaveKeepsTheItemInMemoryAndSendsNothing) {
  create();
  // A folder at the temporary name makes the save fail. It is put there after `create`, so that
  // the start is not disturbed.
  std::filesystem::create_directory(data() / "uploads.json.tmp");
  auto queued_now = service_->queue_recording({kA, kEnc, 1.0, "t", 0, std::nullopt},
                                              UploadTarget{server_->base(), "tok"});
  ASSERT_FALSE(queued_now);
  EXPECT_EQ(queued_now.error().code, ErrorCode::io);
  // Only the fixed start is compared; the system's error text follows in the brackets.
  EXPECT_EQ(queued_now.error().message.rfind("업로드 대기 목록을 저장할 수 없습니다. (", 0), 0u);
  EXPECT_TRUE(events_->events().empty());
  // Memory keeps the item and the target despite the error, so a later save that succeeds will
  // include the item.
  EXPECT_EQ(queued(kA).client_id, kA);
  service_->with_inner([](UploadInner& inner) { EXPECT_TRUE(inner.target); });
}

// The worker loop alone, with a stand-in for the upload.
TEST_F(UploadServiceTest, WorkerWaitsForATargetAndFoldsWakeUpsIntoOneScan) {
  create();
  // Atomic because the hooks run on the runtime's threads while the test reads the counts.
  std::atomic<int> scans{0}, uploads{0};
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open_gate = false;
  WorkerHooks hooks;
  hooks.on_scan = [&] { ++scans; };
  hooks.upload = [&](std::shared_ptr<UploadService> s, runtime::Handle rt, UploadItem item,
                     UploadTarget) -> runtime::Task<void> {
    ++uploads;
    // Keeps the worker busy until the test opens the gate, so that the wake-ups below are sure to
    // arrive during an upload.
    auto wait_for_gate = [&] {
      std::unique_lock lock(gate_mutex);
      gate_cv.wait(lock, [&] { return open_gate; });
    };
    // The wait blocks its thread, so it is handed to `blocking` and awaited instead of being run
    // inside the coroutine.
    co_await rt.blocking(std::move(wait_for_gate));
    // The bookkeeping of a successful upload: the mark is cleared and the item removed. Without
    // the removal the next scan would choose the item again.
    s->with_inner([&](UploadInner& inner) {
      inner.uploading.reset();
      (void)inner.queue.remove(item.client_id);
    });
  };
  service_->with_inner([&](UploadInner& inner) {
    inner.queue.insert_or_replace({kA, kEnc, 1, "t", 0, std::nullopt});
  });
  start_worker(hooks);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(scans.load(), 1);  // no target: one scan, then it waits
  EXPECT_EQ(uploads.load(), 0);

  set_target();
  while (uploads.load() == 0) std::this_thread::sleep_for(5ms);
  // The worker is inside the upload, so the five wakes fold into the single one that is kept.
  for (int i = 0; i < 5; ++i) service_->wake();  // while busy
  {
    // Set under the mutex the waiter checks it with; otherwise the change could fall between its
    // check and its sleep, and the notification would be lost.
    std::lock_guard lock(gate_mutex);
    open_gate = true;
  }
  gate_cv.notify_all();
  std::this_thread::sleep_for(300ms);
  // After the upload: a scan finds the queue empty and waits; the stored wake-up ends that wait
  // at once for exactly one more scan; then no timer runs.
  EXPECT_EQ(scans.load(), 4);
  EXPECT_EQ(uploads.load(), 1);
}

TEST(UploadRules, ChooseDueBackOffAndTimeLimit) {
  auto now = Clock::now();
  std::vector<UploadItem> items = {{"a", "e", 1, "t", 0, {}}, {"b", "e", 1, "t", 0, {}}};
  struct Row {
    std::map<std::string, Clock::time_point> retry_at;
    std::optional<std::size_t> index;
    std::optional<Clock::time_point> earliest;
  };
  // The first due item in queue order wins, and an item without an entry is due. `earliest` is the
  // soonest time still ahead, given even when an item can be taken: in the third row "b" is chosen
  // while "a" waits 5 s. When nothing is due it tells how long to sleep: 2 s in the last row.
  const Row rows[] = {
      {{}, 0, std::nullopt},
      {{{"a", now}}, 0, std::nullopt},  // equal to the clock: due
      {{{"a", now + 5s}}, 1, now + 5s},
      {{{"a", now + 5s}, {"b", now + 2s}}, std::nullopt, now + 2s},
  };
  for (const Row& row : rows) {
    DueChoice c = choose_due(items, row.retry_at, now);
    EXPECT_EQ(c.index, row.index);
    EXPECT_EQ(c.earliest, row.earliest);
  }
  EXPECT_FALSE(choose_due({}, {}, now).index);

  UploadTimings t;
  // The delay is 2 s doubled for each failure after the first: the fifth gives 32 s, and the sixth
  // would give 64 and is cut to 60. Zero counts like one, and the largest count must reach the
  // limit without overflowing on the way.
  const std::pair<std::uint32_t, std::chrono::milliseconds> delays[] = {
      {0, 2s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 32s}, {6, 60s}, {100, 60s},
      {4294967295u, 60s}};
  for (auto [n, d] : delays) EXPECT_EQ(retry_delay(n, t), d) << n;
  UploadTimings huge;
  // Half the largest 64-bit value: a second doubling would overflow and could turn negative, so
  // the limit has to apply before that.
  huge.retry_base = std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max() / 2);
  huge.retry_max = 60s;
  EXPECT_EQ(retry_delay(20, huge), 60s);

  // 120 s plus 10 s for each MiB begun, where an exact multiple counts the next one too: 1048575
  // bytes give 130 s, 1048576 give 140 s. The last size is an hour of audio with its header; 109
  // full MiB and a part make 110, so 120 + 1100 = 1220 s.
  const std::pair<std::uint64_t, std::chrono::milliseconds> limits[] = {
      {0, 130s}, {1'048'575, 130s}, {1'048'576, 140s}, {115'200'044, 1220s}};
  for (auto [size, limit] : limits) EXPECT_EQ(request_time_limit(size, t), limit) << size;
}

TEST(UploadRules, SortsReplies) {
  struct Row {
    long status;
    std::string body;
    std::optional<AppError> error;
  };
  // For a success status whose body has no usable id: something answered, but not in the way the
  // upload server does.
  const std::string unclear = "서버 응답을 확인할 수 없습니다. 설정의 서버 주소가 맞는지 확인해 주세요.";
  // On success the id has to be present and not null; 0 and an empty text are enough. On failure
  // `error.message` is used when it is a string, even an empty one, and otherwise a text with the
  // status. A 401 has its own code, whichever text it carries, and a redirect counts as a refusal.
  // In the last row the stray byte and the unfinished sequence each become one U+FFFD, so the
  // message is valid UTF-8.
  const Row rows[] = {
      {201, R"({"id":7})", std::nullopt},
      {201, R"({"id":""})", std::nullopt},
      {200, R"({"id":0})", std::nullopt},
      {200, "", AppError{ErrorCode::server, unclear}},
      {200, "not json", AppError{ErrorCode::server, unclear}},
      {200, "[]", AppError{ErrorCode::server, unclear}},
      {200, R"({"id":null})", AppError{ErrorCode::server, unclear}},
      {500, R"({"error":{"message":"x"}})", AppError{ErrorCode::server, "x"}},
      {500, R"({"error":"x"})", AppError{ErrorCode::server, "서버가 녹음을 받지 못했습니다. (HTTP 500)"}},
      {500, R"({"error":["x"]})", AppError{ErrorCode::server, "서버가 녹음을 받지 못했습니다. (HTTP 500)"}},
      {401, "", AppError{ErrorCode::unauthorized, "로그인이 만료되었습니다. 다시 로그인하면 이어서 올립니다."}},
      {401, R"({"error":{"message":"세션 끝"}})", AppError{ErrorCode::unauthorized, "세션 끝"}},
      {404, R"({"error":{"message":""}})", AppError{ErrorCode::server, ""}},
      {302, "", AppError{ErrorCode::server, "서버가 녹음을 받지 못했습니다. (HTTP 302)"}},
      {503, "", AppError{ErrorCode::server, "서버가 녹음을 받지 못했습니다. (HTTP 503)"}},
      {500, "{\"error\":{\"message\":\"a\xff\xc3z\"}}", AppError{ErrorCode::server, "a\xEF\xBF\xBD\xEF\xBF\xBDz"}},
  };
  for (const Row& row : rows) {
    Status s = classify_reply({row.status, row.body});
    if (!row.error) {
      EXPECT_TRUE(s) << row.status << " " << row.body;
    } else {
      // Must stop here on an unexpected success, as `error()` may be read only when there is one.
      ASSERT_FALSE(s) << row.status << " " << row.body;
      EXPECT_EQ(s.error(), *row.error) << row.status << " " << row.body;
    }
  }
}

}  // namespace
}  // namespace quorvel::upload
