// The upload queue commands over a real upload service without its worker.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "capture/fake_backend.hpp"
#include "commands/upload_commands.hpp"
#include "session/session_test_support.hpp"
#include "upload/server_address.hpp"
#include "upload/upload_service.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;
using session_test::TempDir;

constexpr const char* kEncounter = "8d6b5f32-0c1e-4f7a-9a3b-2c4d5e6f7a8b";
constexpr const char* kClientA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kClientB = "11111111-2222-4333-8444-555555555555";

// Uses a real queue and real files in a temporary folder. With no worker running, the tests set
// `uploading` and `retry_at` by hand and nothing changes them in between.
class UploadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // An output stream creates no folders, so without this `queue` would write no file, and
    // silently.
    fs::create_directories(dir_.path() / "recordings");
    auto uploads = upload::UploadService::create(dir_.path(), events_, net::tls_client_config(),
                                                 upload::UploadTimings{});
    ASSERT_TRUE(uploads);
    state_ = std::make_unique<RecorderState>(
        runtime_.handle(), dir_.path(), session::SessionTimings{}, live::LiveConfig{},
        std::make_shared<capture::FakeAudioBackend>(), events_, *uploads,
        net::tls_client_config());
  }

  // Queues an item with its recording file and saves the queue.
  fs::path queue(const char* client_id, double duration = 1.5,
                 std::optional<std::string> last_error = std::nullopt, std::uint32_t attempts = 0) {
    // Built by the same function that `uploads_discard` uses, so the file lies where the command
    // will look.
    const fs::path file = upload::recording_path(dir_.path(), kEncounter, client_id);
    std::ofstream(file) << "RIFF";
    // Saving here puts the item on disk as well, so a later look into the queue file can tell
    // whether it was removed.
    uploads().with_inner([&](upload::UploadInner& inner) {
      inner.queue.insert_or_replace(
          {client_id, kEncounter, duration, "2024-05-01T01:02:03Z", attempts, last_error});
      EXPECT_TRUE(inner.queue.save());
    });
    return file;
  }
  // Returns copies, because references into the queue would outlive the lock.
  std::vector<std::string> queued_ids() {
    return uploads().with_inner([](upload::UploadInner& inner) {
      std::vector<std::string> ids;
      for (const auto& item : inner.queue.items()) ids.push_back(item.client_id);
      return ids;
    });
  }
  // Reads the file rather than the memory, and so shows what a save has really written.
  std::string queue_file() const {
    std::ifstream in(dir_.path() / "uploads.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  upload::UploadService& uploads() { return *state_->uploads; }

  // Declared first and so destroyed last, after the state and the service that use the folder.
  TempDir dir_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{2}};
  std::shared_ptr<session_test::RecordingEvents> events_ =
      std::make_shared<session_test::RecordingEvents>();
  std::unique_ptr<RecorderState> state_;
};

// Compares the dumped text, not parsed JSON, because the order of the members is part of what is
// checked.
TEST_F(UploadCommands, PendingListsTheQueueInOrderWithTheItemsFieldsInTheirOrder) {
  EXPECT_EQ(uploads_pending(*state_)->dump(), "[]");
  // Client B goes in first although A sorts before it, so a list sorted by identifier would fail.
  queue(kClientB, 12.0, "서버 오류", 3);
  // NaN stands for any duration that JSON cannot hold; it must appear as null.
  queue(kClientA, std::nan(""));
  EXPECT_EQ(uploads_pending(*state_)->dump(),
            std::string("[{\"client_id\":\"") + kClientB + "\",\"encounter_id\":\"" + kEncounter +
                "\",\"duration_sec\":12.0,\"created_at\":\"2024-05-01T01:02:03Z\",\"attempts\":3,"
                "\"last_error\":\"서버 오류\"},{\"client_id\":\"" + kClientA +
                "\",\"encounter_id\":\"" + kEncounter +
                "\",\"duration_sec\":null,\"created_at\":\"2024-05-01T01:02:03Z\",\"attempts\":0,"
                "\"last_error\":null}]");
}

TEST_F(UploadCommands, RetrySetsTheTargetAndDropsEveryRetryTimeOrChangesNothing) {
  queue(kClientA, 1.0, "실패", 2);
  // A target and a retry time an hour ahead are set first, so that a refused call which changed
  // either would show.
  const upload::UploadTarget old{"https://old", "old"};
  uploads().with_inner([&](upload::UploadInner& inner) {
    inner.target = old;
    inner.retry_at[kClientA] = upload::Clock::now() + std::chrono::hours(1);
  });
  struct Row {
    std::string server_url, token, message;
  };
  // In the first row both the address and the token are bad, and the address message shows which
  // is checked first. The others have a token of white space alone and one with a newline inside.
  const std::vector<Row> refused = {
      {"ftp://h", "   ",
       "서버 주소가 올바르지 않습니다. https://로 시작하는 주소를 설정에서 확인해 주세요."},
      {"https://h", " \t ", "로그인 정보가 없습니다. 다시 로그인해 주세요."},
      {"https://h", "a\nb", "로그인 정보가 없습니다. 다시 로그인해 주세요."},
  };
  for (const auto& row : refused) {
    auto r = uploads_retry(*state_, ServerArgs{row.server_url, row.token});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.message);
    EXPECT_EQ(r.error().code, ErrorCode::invalid_argument);
  }
  // Checked after all three refusals: the target and the single retry time are as they were.
  EXPECT_EQ(uploads().with_inner([](upload::UploadInner& i) { return i.target; }), old);
  EXPECT_EQ(uploads().with_inner([](upload::UploadInner& i) { return i.retry_at.size(); }), 1u);

  EXPECT_EQ(uploads_retry(*state_, ServerArgs{" https://h:8443/api/v1/ ", " tok "})->dump(), "null");
  uploads().with_inner([](upload::UploadInner& inner) {
    EXPECT_EQ(inner.target, (upload::UploadTarget{"https://h:8443", " tok "}));
    EXPECT_TRUE(inner.retry_at.empty());
    // A retry drops the waiting time only; the count of attempts and the last error stay with the
    // item.
    EXPECT_EQ(inner.queue.items()[0].attempts, 2u);
    EXPECT_EQ(inner.queue.items()[0].last_error, "실패");
  });
}

// Goes through the refusals one by one and checks after a success that the file, the item, the
// saved queue and the retry time are all gone.
TEST_F(UploadCommands, DiscardChecksInOrderAndRemovesFileAndItemForGood) {
  const fs::path file_a = queue(kClientA);
  const fs::path file_b = queue(kClientB);
  uploads().with_inner([&](upload::UploadInner& inner) {
    // Marks B as being uploaded, which the worker would otherwise do.
    inner.uploading = kClientB;
    inner.retry_at[kClientA] = upload::Clock::now();
  });
  // Folds the answer and the error into one string, with "!" before an error message.
  auto discard = [&](const std::string& id) {
    auto r = uploads_discard(*state_, ClientArgs{id});
    return r ? r->dump() : "!" + r.error().message;
  };

  // These are 31 hexadecimal digits, one short of a UUID.
  EXPECT_EQ(discard("0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4"), "!녹음 ID 형식이 올바르지 않습니다.");
  // Spaces, braces and capitals are normalized away, so this finds the item queued under the
  // lower-case identifier.
  EXPECT_EQ(discard(std::string(" {") + "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D" + "} "), "null");
  EXPECT_FALSE(fs::exists(file_a));
  EXPECT_EQ(queued_ids(), std::vector<std::string>{kClientB});
  // Shows that the removal was saved, not just made in memory.
  EXPECT_EQ(queue_file().find(kClientA), std::string::npos);
  EXPECT_EQ(uploads().with_inner([](upload::UploadInner& i) { return i.retry_at.size(); }), 0u);
  EXPECT_EQ(discard(kClientA), "!대기 목록에 없는 녹음입니다.");

  // The item being uploaded is refused before the queue is searched.
  EXPECT_EQ(discard(kClientB),
            "!지금 서버로 올리고 있는 녹음은 지울 수 없습니다. 올리기가 끝난 뒤에 다시 시도해 주세요.");
  // The refusal came before the deletion, so the recording is still there.
  EXPECT_TRUE(fs::exists(file_b));
  // With no upload marked and an empty queue, the same identifier is now simply not found.
  uploads().with_inner([&](upload::UploadInner& inner) {
    inner.uploading = std::nullopt;
    inner.queue.items().clear();
  });
  EXPECT_EQ(discard(kClientB), "!대기 목록에 없는 녹음입니다.");
  // The queue is still empty, so a busy answer here can only come from a check made before the
  // search.
  uploads().with_inner([&](upload::UploadInner& inner) { inner.uploading = kClientB; });
  EXPECT_EQ(discard(kClientB),
            "!지금 서버로 올리고 있는 녹음은 지울 수 없습니다. 올리기가 끝난 뒤에 다시 시도해 주세요.");
  // No event, ever.
  EXPECT_TRUE(events_->of<events::UploadState>().empty());
}

TEST_F(UploadCommands, DiscardOfAFileAlreadyGoneStillRemovesTheItem) {
  // `queue` returns the path of the file it wrote; removing that leaves an item without its
  // recording.
  fs::remove(queue(kClientA));
  EXPECT_EQ(uploads_discard(*state_, ClientArgs{kClientA})->dump(), "null");
  EXPECT_TRUE(queued_ids().empty());
}

// Covers the two failures on either side of the file's deletion, which leave the queue in
// different states.
TEST_F(UploadCommands, DiscardThatCannotDeleteKeepsTheItemAndOneThatCannotSaveHasLostIt) {
  // A folder where the recording should be cannot be deleted as a file.
  const fs::path file = queue(kClientA);
  fs::remove(file);
  // The folder needs something inside, because `remove` would delete an empty one without an
  // error.
  fs::create_directories(file / "inside");
  auto r = uploads_discard(*state_, ClientArgs{kClientA});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::io);
  // Searching backwards from position 0 tests for a prefix; the system's own text in the
  // parentheses can differ between machines.
  EXPECT_EQ(r.error().message.rfind("녹음 파일을 지울 수 없습니다. (", 0), 0u) << r.error().message;
  // The failed deletion ended the command before it touched the queue.
  EXPECT_EQ(queued_ids(), std::vector<std::string>{kClientA});
  fs::remove_all(file);

  // The queue file cannot be replaced: the item is gone from memory, and so is its file.
  const fs::path file_b = queue(kClientB);
  // A folder with content under the temporary file's name makes the save fail. It is made after
  // `queue`, whose own save has to succeed.
  fs::create_directories(dir_.path() / "uploads.json.tmp" / "inside");
  r = uploads_discard(*state_, ClientArgs{kClientB});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::io);
  EXPECT_EQ(r.error().message.rfind("업로드 대기 목록을 저장할 수 없습니다. (", 0), 0u)
      << r.error().message;
  // Only A is left, still queued from the first half: B left the memory before the save failed.
  EXPECT_EQ(queued_ids(), std::vector<std::string>{kClientA});
  EXPECT_FALSE(fs::exists(file_b));
  // For the same reason a repeated discard does not try the save again but reports the recording
  // as not queued.
  EXPECT_EQ(uploads_discard(*state_, ClientArgs{kClientB}).error().message,
            "대기 목록에 없는 녹음입니다.");
}

}  // namespace
}  // namespace quorvel::commands
