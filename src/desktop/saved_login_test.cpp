/*
 * Tests the JSON form, the lenient reader and the three commands against an in-memory store, and
 * the wiping of a string. The fake keeps its items in a map keyed by service and user, and its
 * entries refer back to it, so a test can plant a text, make a step fail or inspect what was
 * written. Stored texts and error messages are compared exactly, so a change of wording or member
 * order shows up here.
 */
#include "desktop/saved_login.hpp"

#include <map>

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

// An in-memory store whose every step can be made to fail.
class FakeStore : public CredentialStore {
 public:
  std::map<std::pair<std::string, std::string>, std::string> items;
  // A set value makes that step fail with this text. The read, write and delete settings are
  // looked at on each call, so they also affect an entry that is already open.
  std::optional<std::string> open_failure, read_failure, write_failure, delete_failure;
  // Counts only writes that got past write_failure, so an unchanged count shows that nothing was
  // stored.
  int writes = 0;

  StoreResult<std::unique_ptr<CredentialEntry>> open_entry(std::string_view service,
                                                           std::string_view user) override {
    if (open_failure) return tl::unexpected(StoreFailure{*open_failure});
    return std::make_unique<Entry>(*this, std::pair{std::string(service), std::string(user)});
  }

 private:
  // Refers to the store and caches nothing: each call goes to the map. The store must outlive its
  // entries.
  class Entry : public CredentialEntry {
   public:
    Entry(FakeStore& store, std::pair<std::string, std::string> key) : store_(store), key_(std::move(key)) {}
    StoreResult<std::optional<std::string>> read_secret() override {
      if (store_.read_failure) return tl::unexpected(StoreFailure{*store_.read_failure});
      auto it = store_.items.find(key_);
      if (it == store_.items.end()) return std::optional<std::string>{};
      return std::optional<std::string>(it->second);
    }
    StoreResult<void> write_secret(std::string_view secret) override {
      if (store_.write_failure) return tl::unexpected(StoreFailure{*store_.write_failure});
      ++store_.writes;
      store_.items[key_] = std::string(secret);
      return {};
    }
    StoreResult<bool> delete_secret() override {
      if (store_.delete_failure) return tl::unexpected(StoreFailure{*store_.delete_failure});
      // erase returns the number of items removed, 0 or 1 in a map, so the answer tells whether
      // there was an entry.
      return store_.items.erase(key_) > 0;
    }

   private:
    FakeStore& store_;
    std::pair<std::string, std::string> key_;
  };
};

// Written out as literals, independent of kLoginService and kLoginUser: if either of those
// changes, items.at(kEntry) throws and the test fails.
const std::pair<std::string, std::string> kEntry{"Quorvel", "login"};

// A store error is recorded as a test failure before none is returned, so it cannot pass for an
// empty store.
std::optional<SavedLogin> saved(CredentialStore& store) {
  auto login = credential_get(store);
  EXPECT_TRUE(login) << login.error().message;
  return login ? *login : std::nullopt;
}

TEST(SavedLoginText, IsCompactJsonInDeclaredOrder) {
  EXPECT_EQ(saved_login_text({"a", ""}), R"({"username":"a","password":""})");
  // The quote, newline and backslash are escaped, while the Korean text stays as plain UTF-8
  // because dump is called with ensure_ascii off.
  EXPECT_EQ(saved_login_text({"의사 \"김\"\n", "p\\w"}),
            "{\"username\":\"의사 \\\"김\\\"\\n\",\"password\":\"p\\\\w\"}");
}

TEST(ParseSavedLogin, AcceptsTheLenientFormsAndNothingElse) {
  const SavedLogin ab{"a", "b"};
  // The "extra" case repeats both member names one or more levels down, one with a number as its
  // value; they neither fill a slot nor count as duplicates. The pair of empty texts must give a
  // login, not none.
  const std::vector<std::pair<std::string, std::optional<SavedLogin>>> cases = {
      {R"({"username":"a","password":"b"})", ab},
      {" \t\r\n{\"password\":\"b\",\"username\":\"a\"}\n ", ab},
      {R"({"username":"a","extra":{"username":"x","n":[1,{"password":2}]},"password":"b","z":null})", ab},
      {R"(["a","b"])", ab},
      {R"({"username":"","password":""})", SavedLogin{"", ""}},
      {R"({"username":"\ud55c\n","password":"\"q\""})", SavedLogin{"한\n", "\"q\""}},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"username":"a"})", std::nullopt},
      {R"({"username":"a","password":5})", std::nullopt},
      {R"({"username":"a","password":null})", std::nullopt},
      {R"({"username":"a","password":["b"]})", std::nullopt},
      {R"({"username":"a","password":"b","password":"c"})", std::nullopt},
      {R"({"username":"a","password":"b"} x)", std::nullopt},
      {R"({"username":"a","password":"b"}{})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"(["a","b","c"])", std::nullopt},
      {R"(["a",2])", std::nullopt},
      {R"([["a"],"b"])", std::nullopt},
      {R"("a")", std::nullopt},
      {"null", std::nullopt},
      {"42", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_saved_login(text), expected);
  }
}

TEST(Credentials, SetGetDeleteOnTheOneEntry) {
  FakeStore store;
  EXPECT_EQ(saved(store), std::optional<SavedLogin>{});
  EXPECT_TRUE(credential_delete(store));

  ASSERT_TRUE(credential_set(store, {"a", ""}));
  EXPECT_EQ(store.items.at(kEntry), R"({"username":"a","password":""})");
  EXPECT_EQ(saved(store), std::optional(SavedLogin{"a", ""}));

  ASSERT_TRUE(credential_set(store, {"b", "2"}));
  // Still one item: the second set wrote under the same key and replaced the first login.
  EXPECT_EQ(store.items.size(), 1u);
  EXPECT_EQ(saved(store), std::optional(SavedLogin{"b", "2"}));

  ASSERT_TRUE(credential_delete(store));
  EXPECT_TRUE(store.items.empty());
  EXPECT_TRUE(credential_delete(store));
}

TEST(Credentials, UnreadableStoredTextIsNoLoginAndCanStillBeDeleted) {
  FakeStore store;
  // Valid JSON without a password. Reading it gives none but leaves the entry in place, so the
  // delete below has something to remove.
  store.items[kEntry] = R"({"username":"a"})";
  EXPECT_EQ(saved(store), std::optional<SavedLogin>{});
  ASSERT_TRUE(credential_delete(store));
  EXPECT_TRUE(store.items.empty());
}

TEST(Credentials, StoreFailuresBecomeIoErrorsOfTheirStep) {
  const auto io = [](std::string m) { return AppError{ErrorCode::io, std::move(m)}; };
  FakeStore closed;
  // All three commands open the entry before they touch the secret, so they share one message
  // here.
  closed.open_failure = "x";
  EXPECT_EQ(credential_get(closed).error(), io("로그인 정보 보관함을 열지 못했습니다. (x)"));
  EXPECT_EQ(credential_set(closed, {"a", "b"}).error(), io("로그인 정보 보관함을 열지 못했습니다. (x)"));
  EXPECT_EQ(credential_delete(closed).error(), io("로그인 정보 보관함을 열지 못했습니다. (x)"));

  // The three failures can be set together because each command uses just one of these steps after
  // opening.
  FakeStore failing;
  failing.read_failure = "r";
  failing.write_failure = "w";
  failing.delete_failure = "d";
  EXPECT_EQ(credential_get(failing).error(), io("저장해 둔 로그인 정보를 읽지 못했습니다. (r)"));
  EXPECT_EQ(credential_set(failing, {"a", "b"}).error(), io("로그인 정보를 저장하지 못했습니다. (w)"));
  EXPECT_EQ(credential_delete(failing).error(), io("저장해 둔 로그인 정보를 지우지 못했습니다. (d)"));
}

TEST(Credentials, LoginBeyondTheStoreLimitIsRefusedAndTheOldOneStays) {
  FakeStore store;
  ASSERT_TRUE(credential_set(store, {"old", "pw"}));
  const std::size_t frame = saved_login_text({"u", ""}).size();  // 29 units around the password

  // Korean syllables are one UTF-16 unit each, an emoji two.
  std::string at_limit;
  // The frame is plain ASCII, so its byte size equals its UTF-16 units:
  // {"username":"u","password":""} is 30, which leaves 1250 units, or 625 emoji.
  for (std::size_t i = 0; i < (kMaxSecretUtf16Units - frame) / 2; ++i) at_limit += "😀";
  // Fills the last unit when the remainder is odd; with 1250 units left it adds nothing.
  if ((kMaxSecretUtf16Units - frame) % 2) at_limit += "한";
  ASSERT_TRUE(credential_set(store, {"u", at_limit}));
  EXPECT_EQ(saved(store), std::optional(SavedLogin{"u", at_limit}));

  const int writes = store.writes;
  // One more ASCII letter makes 1281 units, the smallest excess.
  const auto refused = credential_set(store, {"u", at_limit + "a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (AppError{ErrorCode::io,
                      "로그인 정보를 저장하지 못했습니다. (Attribute 'password encoded as UTF-16' is longer "
                      "than platform limit of 2560 chars)"}));
  // The refusal came before write_secret, not from a write that was undone.
  EXPECT_EQ(store.writes, writes);
  EXPECT_EQ(saved(store), std::optional(SavedLogin{"u", at_limit}));
}

TEST(WipeSecret, ClearsTheWholeBuffer) {
  std::string secret(40, 'x');
  // Shrinking keeps the buffer, so old 'x' bytes remain beyond the new length of 3. A wipe that
  // went by size() alone would leave them.
  secret.resize(3);
  // Pointer and capacity are taken before the wipe and used after it, so this check depends on
  // wipe_secret keeping the same buffer.
  const char* data = secret.data();
  const std::size_t capacity = secret.capacity();
  wipe_secret(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(data, capacity), std::string(capacity, '\0'));
}

}  // namespace
}  // namespace quorvel::desktop
