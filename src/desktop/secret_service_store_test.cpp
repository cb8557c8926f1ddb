// Runs against a real Secret Service (tests/env/with-keyring.sh); secret-tool, an independent
// client of the same service, checks what was stored.
#include "desktop/secret_service_store.hpp"

#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "desktop/saved_login.hpp"

namespace quorvel::desktop {
namespace {

// The exit code and standard output of a shell command. The status is -1 when the pipe could not
// be opened or the command did not exit normally.
struct Output {
  int status;
  std::string text;
};

Output run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string text;
  char buffer[4096];
  // Reads up to end of file before pclose; closing the pipe earlier could end a command that is
  // still writing with SIGPIPE.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// What secret-tool finds under the saved login's attributes; none when it finds nothing.
std::optional<std::string> looked_up() {
  const Output out = run("secret-tool lookup service Quorvel username login 2>/dev/null");
  if (out.status != 0) return std::nullopt;
  return out.text;
}

// Counts the "secret = " marks in the listing, with both output streams merged. The count is right
// only while no stored secret contains that text itself.
int items_found() {
  const Output out = run("secret-tool search --all service Quorvel username login 2>&1");
  int count = 0;
  for (std::size_t at = 0; (at = out.text.find("secret = ", at)) != std::string::npos; ++at) ++count;
  return count;
}

// Stores under the login's attributes but with a label of its own. The secret goes in through
// standard input, which keeps it out of the shell command and its quoting rules.
void store_with_secret_tool(const std::string& secret) {
  FILE* pipe = ::popen("secret-tool store --label=other service Quorvel username login", "w");
  ASSERT_NE(pipe, nullptr);
  fwrite(secret.data(), 1, secret.size(), pipe);
  // pclose ends the input and waits for the tool, so the item is in place when this returns.
  ASSERT_EQ(::pclose(pipe), 0);
}

// Works on the real login entry of whichever keyring the session provides. The delete before and
// after each test removes anything stored under those attributes, including a login that was there
// beforehand.
class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(credential_delete(*store_)); }
  void TearDown() override { EXPECT_TRUE(credential_delete(*store_)); }

  // Records a store error as a failure first, so that it is not mistaken for an empty entry.
  std::optional<SavedLogin> saved() {
    auto login = credential_get(*store_);
    EXPECT_TRUE(login) << login.error().message;
    return login ? *login : std::nullopt;
  }

  std::unique_ptr<CredentialStore> store_ = make_secret_service_store();
};

TEST_F(SecretServiceStoreTest, NothingStoredReadsAsNoneAndDeletes) {
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_TRUE(credential_delete(*store_));
  EXPECT_EQ(looked_up(), std::nullopt);
}

TEST_F(SecretServiceStoreTest, LoginIsWrittenReplacedAndDeleted) {
  ASSERT_TRUE(credential_set(*store_, {"a", ""}));
  EXPECT_EQ(looked_up(), R"({"username":"a","password":""})");
  EXPECT_EQ(saved(), (SavedLogin{"a", ""}));

  // Covers a quote, a line break, a backslash and a four-byte character, so both the JSON escaping
  // and the raw UTF-8 must survive the trip through the service.
  const SavedLogin second{"김 \"선생\"\n2줄", "비밀🔑\\"};
  ASSERT_TRUE(credential_set(*store_, second));
  EXPECT_EQ(looked_up(), "{\"username\":\"김 \\\"선생\\\"\\n2줄\",\"password\":\"비밀🔑\\\\\"}");
  EXPECT_EQ(saved(), second);
  // Two writes leave one item, so the second replaced the first instead of adding another.
  EXPECT_EQ(items_found(), 1);

  ASSERT_TRUE(credential_delete(*store_));
  EXPECT_EQ(looked_up(), std::nullopt);
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_TRUE(credential_delete(*store_));
}

TEST_F(SecretServiceStoreTest, SecretsWrittenByAnotherClientAreReadLeniently) {
  const std::vector<std::pair<std::string, std::optional<SavedLogin>>> cases = {
      {"not json", std::nullopt},
      {R"({"username":"a"})", std::nullopt},
      {" [\"u\",\"p\"]\n", SavedLogin{"u", "p"}},
      {R"({"password":"p","username":"u","remember":true})", SavedLogin{"u", "p"}},
  };
  for (const auto& [secret, expected] : cases) {
    SCOPED_TRACE(secret);
    store_with_secret_tool(secret);
    EXPECT_EQ(saved(), expected);
    // The item came from another client, so this also checks that deletion finds it by its
    // attributes.
    ASSERT_TRUE(credential_delete(*store_));
    EXPECT_EQ(looked_up(), std::nullopt);
  }
}

TEST_F(SecretServiceStoreTest, SecretThatIsNotUtf8FailsToRead) {
  // Neither byte can occur in UTF-8. read_secret refuses the data before any parsing, so the
  // result is an error, while readable text that is no login gives none.
  store_with_secret_tool("\xff\xfe");
  const auto login = credential_get(*store_);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(),
            (AppError{ErrorCode::io, "저장해 둔 로그인 정보를 읽지 못했습니다. (Data is not UTF-8 encoded)"}));
}

// Run in processes of their own: one whose session bus address leads nowhere, one with no address
// at all (GLib would start dbus-launch), one on a bus where nothing provides the Secret Service.
TEST(SecretServiceWithoutBus, EveryCommandSaysNoStoreIsRunning) {
  // Making the store does not connect to anything. The bus is first needed in open_entry, so all
  // three commands report the opening step.
  auto store = make_secret_service_store();
  const std::string expected = "로그인 정보 보관함을 열지 못했습니다. (Couldn't access platform secure storage: " +
                               std::string(kNoSessionBus) + ")";
  const auto get = credential_get(*store);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error(), (AppError{ErrorCode::io, expected}));
  EXPECT_EQ(credential_set(*store, {"a", "b"}).error().message, expected);
  EXPECT_EQ(credential_delete(*store).error().message, expected);
}

// With a bus but no provider, the entry still opens and the failure comes from the operation
// itself. Each command therefore gives its own step's message, and the reason carries the
// "Platform secure storage failure" prefix.
TEST(SecretServiceWithoutProvider, EveryCommandSaysNoStoreIsRunning) {
  auto store = make_secret_service_store();
  const std::string reason = "(Platform secure storage failure: " + std::string(kNoCredentialService) + ")";
  const auto get = credential_get(*store);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error(), (AppError{ErrorCode::io, "저장해 둔 로그인 정보를 읽지 못했습니다. " + reason}));
  EXPECT_EQ(credential_set(*store, {"a", "b"}).error().message, "로그인 정보를 저장하지 못했습니다. " + reason);
  EXPECT_EQ(credential_delete(*store).error().message, "저장해 둔 로그인 정보를 지우지 못했습니다. " + reason);
}

}  // namespace
}  // namespace quorvel::desktop
