/*
 * Runs the registered desktop commands through a real dispatcher and runtime, with in-memory fakes
 * in place of the keyring, clipboard and window. A test sends a payload by command name, compares
 * the reply as text beginning with "ok:", "err:" or "bytes:", then looks into the fakes to see
 * what reached them. The fixture keeps the fakes, so a test can seed them or make them fail
 * between calls. Replies are compared in full, which pins the Korean messages and the JSON field
 * order.
 */
#include "commands/desktop_commands.hpp"

#include <fstream>
#include <future>
#include <map>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "lib/testing/call_command.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FakeStore : public desktop::CredentialStore {
 public:
  std::map<std::string, std::string> items;  // by "service/user"
  // While set, every open fails with this text, so get, set and delete all stop before an entry
  // exists.
  std::optional<std::string> open_failure;

  desktop::StoreResult<std::unique_ptr<desktop::CredentialEntry>> open_entry(std::string_view service,
                                                                             std::string_view user) override {
    if (open_failure) return tl::unexpected(desktop::StoreFailure{*open_failure});
    return std::make_unique<Entry>(items, std::string(service) + "/" + std::string(user));
  }

 private:
  // Entries work on the store's own map by reference: a write shows in `items` at once, and an
  // entry must not outlive its store.
  class Entry : public desktop::CredentialEntry {
   public:
    Entry(std::map<std::string, std::string>& items, std::string key) : items_(items), key_(std::move(key)) {}
    desktop::StoreResult<std::optional<std::string>> read_secret() override {
      auto it = items_.find(key_);
      // A missing key is a success holding no value, distinct from a failure.
      return it == items_.end() ? std::nullopt : std::optional(it->second);
    }
    desktop::StoreResult<void> write_secret(std::string_view secret) override {
      items_[key_] = std::string(secret);
      return {};
    }
    // `erase` on a map returns 0 or 1, which tells whether the key was there.
    desktop::StoreResult<bool> delete_secret() override { return items_.erase(key_) > 0; }

   private:
    std::map<std::string, std::string>& items_;
    std::string key_;
  };
};

class FakeClipboard : public desktop::Clipboard {
 public:
  std::optional<std::string> text;
  std::optional<std::string> failure;
  // Checked before `failure`, so the exception wins when both are set.
  bool throws = false;
  tl::expected<void, std::string> write_text(std::string_view t) override {
    if (throws) throw std::runtime_error("display gone");
    if (failure) return tl::unexpected(*failure);
    text = std::string(t);
    return {};
  }
};

class FakeWindow : public desktop::AlwaysOnTop {
 public:
  // Empty until a call succeeds; a refused call leaves the previous value standing.
  std::optional<bool> on_top;
  std::optional<std::string> failure;
  tl::expected<void, std::string> set_always_on_top(bool on) override {
    if (failure) return tl::unexpected(*failure);
    on_top = on;
    return {};
  }
};

// Stands in for the recorder state: read_file_bytes uses its data folder alone.
struct TestRecorder {
  fs::path data_dir;
};

class DesktopCommands : public ::testing::Test {
 protected:
  DesktopCommands() {
    CommandTable table;
    register_desktop_commands(table, DesktopServices{store_, clipboard_, [this](const CommandRequest& request) {
                                                        windows_asked_.push_back(request.window_label);
                                                        // The command owns and destroys the object it is
                                                        // given, so each call gets a fresh wrapper while
                                                        // `window_` stays with the fixture.
                                                        return std::make_unique<WindowRef>(window_);
                                                      }});
    register_read_file_bytes<TestRecorder>(table);
    // No recorder is registered yet. A test that needs one adds it to `states_` later, and the
    // dispatcher finds it at call time.
    dispatcher_ = std::make_unique<Dispatcher>(std::move(table), runtime_.handle(), states_);
  }

  std::string call(std::string command, shell::Payload payload) {
    return lib_test::call_command(*dispatcher_, std::move(command), std::move(payload));
  }
  // Parses the text as JSON, so "null" becomes a JSON null. Raw byte payloads go through the other
  // overload.
  std::string call(std::string command, const char* payload) {
    return call(std::move(command), shell::Payload(json::parse(payload)));
  }

  // Hands the test's one window to each call.
  class WindowRef : public desktop::AlwaysOnTop {
   public:
    explicit WindowRef(FakeWindow& w) : w_(w) {}
    tl::expected<void, std::string> set_always_on_top(bool on) override { return w_.set_always_on_top(on); }

   private:
    FakeWindow& w_;
  };

  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
  FakeWindow window_;
  std::vector<std::string> windows_asked_;
  runtime::Runtime runtime_;
  shell::StateRegistry states_;
  // Declared last so that it is destroyed first, while the runtime and the state registry it was
  // built with still exist.
  std::unique_ptr<Dispatcher> dispatcher_;
};

const std::string kBadArgs = "err:명령 인자가 올바르지 않습니다. ";

TEST_F(DesktopCommands, AlwaysOnTopActsOnTheCallingWindow) {
  // An array payload fills the arguments by position, an object by name.
  EXPECT_EQ(call("window_set_always_on_top", "[true]"), "ok:null");
  EXPECT_EQ(window_.on_top, true);
  // Checked after exactly one call, because every further call that reaches the factory appends
  // another label.
  EXPECT_EQ(windows_asked_, std::vector<std::string>{"main"});
  EXPECT_EQ(call("window_set_always_on_top", R"({"on":false})"), "ok:null");
  // Repeating the same value is accepted.
  EXPECT_EQ(call("window_set_always_on_top", R"({"on":false})"), "ok:null");
  EXPECT_EQ(window_.on_top, false);

  // Neither the string "true" nor the number 1 is converted to a boolean. Had either got through,
  // `on_top` would now be true instead of the false left by the calls above.
  EXPECT_EQ(call("window_set_always_on_top", R"({"on":"true"})"),
            kBadArgs + "(invalid type: string \"true\", expected a boolean)");
  EXPECT_EQ(call("window_set_always_on_top", R"({"on":1})"),
            kBadArgs + "(invalid type: integer `1`, expected a boolean)");
  EXPECT_EQ(window_.on_top, false);

  window_.failure = "window not found: main";
  EXPECT_EQ(call("window_set_always_on_top", R"({"on":true})"),
            "err:창 설정을 바꾸지 못했습니다. (window not found: main)");
}

TEST_F(DesktopCommands, ClipboardTakesTheTextUnchanged) {
  // Empty text is valid and unknown fields are ignored. The optional then holds "", which differs
  // from never having been written.
  EXPECT_EQ(call("clipboard_write_text", R"({"text":"","extra":1})"), "ok:null");
  EXPECT_EQ(clipboard_->text, "");
  // Outer spaces, CR LF and a character outside the basic plane must all arrive untouched: no
  // trimming and no line-break conversion.
  EXPECT_EQ(call("clipboard_write_text", R"([" 한\r\n😀 "])"), "ok:null");
  EXPECT_EQ(clipboard_->text, " 한\r\n😀 ");
  EXPECT_EQ(call("clipboard_write_text", "{}"), kBadArgs + "(missing field `text`)");

  clipboard_->failure = std::string(desktop::kClipboardHeld);
  EXPECT_EQ(call("clipboard_write_text", R"({"text":"x"})"),
            "err:클립보드에 넣지 못했습니다. (" + std::string(desktop::kClipboardHeld) + ")");
  // `failure` is still set, but the fake throws first. The exception ends as an ordinary error
  // reply carrying its text.
  clipboard_->throws = true;
  EXPECT_EQ(call("clipboard_write_text", R"({"text":"x"})"), "err:작업이 중단되었습니다: display gone");
}

TEST_F(DesktopCommands, SavedLoginRoundTrip) {
  // With nothing stored, reading answers null and deleting succeeds.
  EXPECT_EQ(call("credential_get", "null"), "ok:null");
  EXPECT_EQ(call("credential_delete", "null"), "ok:null");

  // The bytes spell "{}", yet a raw byte payload is not taken as a JSON object.
  EXPECT_EQ(call("credential_set", shell::Bytes{'{', '}'}), kBadArgs + "(JSON 객체가 아닙니다)");
  EXPECT_EQ(call("credential_set", R"({"username":"a"})"), kBadArgs + "(missing field `password`)");
  EXPECT_TRUE(store_->items.empty());

  // An empty password is a valid value, unlike the missing one above.
  EXPECT_EQ(call("credential_set", R"(["a",""])"), "ok:null");
  EXPECT_EQ(store_->items.at("Quorvel/login"), R"({"username":"a","password":""})");
  // Commands without arguments accept whatever payload comes: null, bytes, an object or an array.
  EXPECT_EQ(call("credential_get", shell::Bytes{1, 2}), R"(ok:{"username":"a","password":""})");

  // Sent password first, returned username first: the order comes from the record, not the
  // request. The quote and line break must survive being stored as JSON.
  EXPECT_EQ(call("credential_set", R"({"password":"p\"","username":"u\n"})"), "ok:null");
  EXPECT_EQ(call("credential_get", "{}"), R"(ok:{"username":"u\n","password":"p\""})");

  EXPECT_EQ(call("credential_delete", "[]"), "ok:null");
  EXPECT_TRUE(store_->items.empty());
  EXPECT_EQ(call("credential_get", "{}"), "ok:null");

  // A stored record that cannot be parsed reads as no saved login, not as an error.
  store_->items["Quorvel/login"] = "not json";
  EXPECT_EQ(call("credential_get", "{}"), "ok:null");

  store_->open_failure = "no bus";
  EXPECT_EQ(call("credential_get", "{}"), "err:로그인 정보 보관함을 열지 못했습니다. (no bus)");
  EXPECT_EQ(call("credential_set", R"(["a","b"])"), "err:로그인 정보 보관함을 열지 못했습니다. (no bus)");
  EXPECT_EQ(call("credential_delete", "{}"), "err:로그인 정보 보관함을 열지 못했습니다. (no bus)");
}

TEST_F(DesktopCommands, ReadFileBytesAnswersRawBytesFromTheRecordersDataFolder) {
  EXPECT_EQ(call("read_file_bytes", R"({"file_path":"a.bin"})"),
            "err:" + shell::state_not_registered_text("recorder", "read_file_bytes"));

  std::random_device rd;
  const fs::path data = fs::temp_directory_path() / ("quorvel-commands-" + std::to_string(rd()));
  fs::create_directories(data / "clips");
  // The explicit length 5 keeps the leading NUL; built from the literal alone, the string would be
  // empty.
  std::ofstream(data / "clips" / "a.bin", std::ios::binary) << std::string("\0\x01wav", 5);
  states_.manage(std::make_shared<TestRecorder>(TestRecorder{data}));

  // The camel-case key works as well as `file_path`. The expected length 11 is 6 for "bytes:" plus
  // the 5 file bytes.
  EXPECT_EQ(call("read_file_bytes", R"({"filePath":"clips/a.bin"})"), std::string("bytes:\0\x01wav", 11));
  EXPECT_EQ(call("read_file_bytes", shell::Payload(json::array({(data / "clips" / "a.bin").string()}))),
            std::string("bytes:\0\x01wav", 11));
  EXPECT_EQ(call("read_file_bytes", R"("abc")"), kBadArgs + "(invalid type: string \"abc\", expected struct FileArgs)");
  EXPECT_EQ(call("read_file_bytes", R"({"file_path":" "})"), "err:파일 경로가 비어 있습니다.");
  EXPECT_EQ(call("read_file_bytes", R"({"file_path":"clips"})"), "err:파일을 찾을 수 없습니다.");
  // Appending to the folder's own name gives a sibling whose path starts with the same characters,
  // so a plain text prefix check would wrongly let it in.
  const fs::path outside = data.string() + "-outside.txt";
  std::ofstream(outside) << "x";
  EXPECT_EQ(call("read_file_bytes", shell::Payload(json::array({outside.string()}))),
            "err:앱 자료 폴더 밖의 파일은 읽을 수 없습니다.");
  fs::remove_all(data);
  fs::remove(outside);
}

}  // namespace
}  // namespace quorvel
