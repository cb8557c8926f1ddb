/*
 * Runs the updater against real files and signatures in a temporary folder, mostly with a fetcher
 * that answers from a map and records each request. The fixture's install tests put a signed
 * package and its manifest in the map, let check produce the update, pass it to
 * download_and_install, and then look at the executable and its folder. Where a process-wide limit
 * or another user is needed, the install runs in a forked child that reports through its exit
 * code. Outside the fixture, one test reads the build's own settings and another goes through the
 * HTTPS client to a local TLS server.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "net/testing/test_pki.hpp"
#include "net/testing/tls_config_testing.hpp"
#include "test_support/sync_log.hpp"
#include "update/test_keys.hpp"
#include "update/update_config.hpp"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::SigningKey;
using testing::write_text;

// Serves answers from memory and records the addresses asked, in order.
class FakeFetcher final : public Fetcher {
 public:
  // An address without an entry counts as unreachable. The map is read without the lock, so tests
  // change it only while no fetch is running.
  std::map<std::string, tl::expected<std::string, std::string>> answers;
  std::vector<std::string> asked;
  std::function<void(const std::string&)> before_answer;  // runs on the fetching thread

  tl::expected<std::string, std::string> get(const std::string& url, std::size_t) override {
    {
      // The lock covers the recording alone. before_answer runs after it is released, so a hook
      // that blocks one thread does not stop another thread's get.
      std::lock_guard lock(mutex_);
      asked.push_back(url);
    }
    if (before_answer) before_answer(url);
    auto it = answers.find(url);
    // The error begins with the address, which lets a test tell which endpoint's failure was
    // reported.
    if (it == answers.end()) return tl::unexpected(url + ": connection refused");
    return it->second;
  }

 private:
  std::mutex mutex_;
};

constexpr const char* kPrimary = "https://primary.test/app/latest.json";
constexpr const char* kFallback = "https://fallback.test/app/latest.json";
constexpr const char* kPackageUrl = "https://primary.test/quorvel-0.1.11";

// check passes the signature on without verifying it, so tests that stop at check can use the
// default; an install needs a real one.
std::string manifest(const std::string& version, const std::string& signature = "sig") {
  nlohmann::json m = {{"version", version}, {"url", kPackageUrl}, {"signature", signature}};
  return m.dump();
}

// Holds two signing keys, so a test can sign with one and configure the other, and a bin folder
// that starts with nothing but the executable. Keys and packages lie outside bin, so a file an
// install leaves behind shows up in folder_entries.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = SigningKey::create(dir_.path(), "release");
    other_ = SigningKey::create(dir_.path(), "other");
    bin_ = dir_.path() / "bin";
    fs::create_directory(bin_);
    exe_ = bin_ / "quorvel";
    // The mode set next, 0751, differs from the 0755 that install falls back on, so a test can
    // tell a copied mode from the default.
    write_text(exe_, "old program");
    ::chmod(exe_.c_str(), 0751);
    fetcher_ = std::make_shared<FakeFetcher>();
  }

  // The default version is one step below the 0.1.11 that serve_release offers. `current` must be
  // a version that parses, since the result is dereferenced unchecked.
  Updater make(const SigningKey& key, std::string current = "0.1.10") {
    return Updater({{kPrimary, kFallback}, key.configured_pubkey()}, *Version::parse(current),
                   exe_, fetcher_);
  }

  // A signed package served beside a manifest that offers it as 0.1.11.
  std::string serve_release(const std::string& content, const SigningKey& signer,
                            const std::string& trusted_comment = "quorvel 0.1.11") {
    auto file = dir_.path() / "package";
    write_text(file, content);
    auto sig = signer.sign(file, false, trusted_comment);
    // The manifest says 0.1.11 whatever trusted_comment says, which is how a test makes the two
    // disagree.
    fetcher_->answers[kPrimary] = manifest("0.1.11", sig);
    fetcher_->answers[kPackageUrl] = content;
    return sig;
  }

  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bin_)) names.push_back(e.path().filename());
    // directory_iterator gives no fixed order; sorting lets the result be compared with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  net::testing::TempDir dir_;
  SigningKey key_, other_;
  fs::path bin_, exe_;
  std::shared_ptr<FakeFetcher> fetcher_;
};

// Each case lists the exact requests expected, so it also shows when the fallback must stay
// unasked. In the three cases that succeed without an offer the fallback is unreachable and never
// tried: an up-to-date answer from the primary is final. 0.1.9 sorts after 0.1.10 as text but is
// lower as a version, and 0.1.10-rc.1 comes before 0.1.10.
TEST_F(UpdaterTest, AsksThePrimaryThenTheFallback) {
  struct Case {
    const char* name;
    std::optional<std::string> primary;  // none: unreachable
    std::optional<std::string> fallback;
    std::vector<std::string> asked;
    bool ok;
    std::optional<std::string> offered;
  } cases[] = {
      {"primary answers", manifest("0.1.11"), manifest("0.2.0"), {kPrimary}, true, "0.1.11"},
      {"primary down", std::nullopt, manifest("0.2.0"), {kPrimary, kFallback}, true, "0.2.0"},
      {"primary unusable", std::string("<html>"), manifest("0.2.0"), {kPrimary, kFallback}, true,
       "0.2.0"},
      {"both down", std::nullopt, std::nullopt, {kPrimary, kFallback}, false, std::nullopt},
      {"same version", manifest("0.1.10"), std::nullopt, {kPrimary}, true, std::nullopt},
      {"older, though larger as text", manifest("0.1.9"), std::nullopt, {kPrimary}, true,
       std::nullopt},
      {"pre-release of the running one", manifest("0.1.10-rc.1"), std::nullopt, {kPrimary}, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one fetcher, so answers and requests of the previous case must go first.
    fetcher_->answers.clear();
    fetcher_->asked.clear();
    if (c.primary) fetcher_->answers[kPrimary] = *c.primary;
    if (c.fallback) fetcher_->answers[kFallback] = *c.fallback;
    auto result = make(key_).check();
    EXPECT_EQ(fetcher_->asked, c.asked) << c.name;
    ASSERT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      // Both endpoints failed here; finding the fallback's address shows that the last error is
      // the one returned.
      EXPECT_NE(result.error().find(kFallback), std::string::npos) << result.error();
      continue;
    }
    EXPECT_EQ(result->has_value(), c.offered.has_value()) << c.name;
    // EXPECT does not stop the test, so both optionals are checked again before they are
    // dereferenced.
    if (*result && c.offered) {
      EXPECT_EQ((*result)->release.version.to_string(), *c.offered);
    }
  }
}

// Keeps the level and text of every record.
class RecordingSink final : public log::Sink {
 public:
  // Accepts every level, so a warning or an error logged by check would also count as a record.
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    records.emplace_back(r.level, std::string(r.message));
  }
  void flush() override {}
  std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> records;
};

// A build left with the placeholder endpoints has nowhere to look: every check finds no update
// without a request, and the log says so once, not as a failure on every check.
TEST_F(UpdaterTest, UnconfiguredEndpointsAreNeverAskedAndSaidOnce) {
  // A newer release is on offer, so an updater that did ask would find an update and fail the
  // expectations below.
  fetcher_->answers[kPrimary] = manifest("0.1.11");
  UpdaterSettings settings{{kPrimary, kFallback}, key_.configured_pubkey(), false};
  Updater updater(settings, *Version::parse("0.1.10"), exe_, fetcher_);
  RecordingSink sink;
  log::set_sink(&sink);
  for (int i = 0; i < 3; ++i) {
    auto result = updater.check();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->has_value());
  }
  log::set_sink(nullptr);
  EXPECT_TRUE(fetcher_->asked.empty());
  // The flag behind this message is static inside check and shared by all Updaters in the process.
  // An earlier unconfigured check in the same run would use the message up and leave no record
  // here.
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].first, log::Level::info);
}

// The ASSERT on `update && *update` tests two layers: that check did not fail, and that it offered
// something. Dereferencing twice is valid only after both. The final listing shows that the
// temporary file was renamed and did not stay beside the program.
TEST_F(UpdaterTest, InstallsAVerifiedPackageOverTheExecutable) {
  serve_release("new program", key_);
  auto updater = make(key_);
  auto update = updater.check();
  ASSERT_TRUE(update && *update);
  auto installed = updater.download_and_install(**update);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_text(exe_), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"quorvel"});
}

// The new program is on the disk before the rename puts it in place of the old one, and the
// rename is made durable after it: a power cut leaves the old program or the new one, whole.
TEST_F(UpdaterTest, InstallSyncsTheNewProgramBeforeTheRenameAndTheFolderAfterIt) {
  serve_release("new program", key_);
  auto updater = make(key_);
  auto update = updater.check();
  ASSERT_TRUE(update && *update);
  std::vector<std::string> calls;
  {
    test_support::SyncLog sync;
    auto installed = updater.download_and_install(**update);
    ASSERT_TRUE(installed) << installed.error();
    calls = sync.calls_on(fs::canonical(bin_).string());
  }
  // Four calls for an 11-byte package: one write takes it whole, then come the file's fsync, the
  // rename and the folder's fsync.
  ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
  const std::string folder = fs::canonical(bin_).string();
  // Cutting off "write " leaves the temporary file's path, so the next check proves that the file
  // synced is the one just written.
  const std::string written = calls[0].substr(std::string("write ").size());
  EXPECT_TRUE(calls[0].starts_with("write " + folder + "/.quorvel.update-")) << calls[0];
  EXPECT_EQ(calls[1], "fsync " + written);
  EXPECT_TRUE(calls[2].starts_with("rename ")) << calls[2];
  // The rename is expected with the path as the updater was given it, while the write and fsync
  // lines carry the resolved folder.
  EXPECT_TRUE(calls[2].ends_with(" " + exe_.string())) << calls[2];
  EXPECT_EQ(calls[3], "fsync " + folder);
}

// A kill during an install leaves its new program beside the old one; the next start removes
// it, and only it: no other name, no link, no FIFO, no file an install is writing right now.
TEST_F(UpdaterTest, RemovesOnlyTheLeftoversOfCutOffInstalls) {
  write_text(dir_.path() / "victim", "untouched");
  struct Case {
    const char* name;
    enum { file, link, fifo, folder } kind;
    bool removed;
  };
  // The suffix is tried with five characters, with seven, and with a dot among its six; three more
  // names break the prefix. The last three have a fitting name but are not regular files, so the
  // name alone must not be enough.
  const Case cases[] = {
      {".quorvel.update-Ab3xZ9", Case::file, true},
      {".quorvel.update-000000", Case::file, true},
      {".quorvel.update-Ab3xZ", Case::file, false},
      {".quorvel.update-Ab3xZ90", Case::file, false},
      {".quorvel.update-Ab3.Z9", Case::file, false},
      {".quorvel.update", Case::file, false},
      {"quorvel.update-Ab3xZ9", Case::file, false},
      {".other.update-Ab3xZ9", Case::file, false},
      {".quorvel.update-Lnk000", Case::link, false},
      {".quorvel.update-Fifo00", Case::fifo, false},
      {".quorvel.update-Dir000", Case::folder, false},
  };
  for (const Case& c : cases) {
    auto path = bin_ / c.name;
    switch (c.kind) {
      case Case::file: write_text(path, "cut off"); break;
      case Case::link: fs::create_symlink(dir_.path() / "victim", path); break;
      case Case::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Case::folder: fs::create_directory(path); break;
    }
  }
  // One more, held as a running install holds its file.
  write_text(bin_ / ".quorvel.update-Busy00", "being written");
  int held = ::open((bin_ / ".quorvel.update-Busy00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An flock belongs to the open file description, not to the process. This lock therefore
  // conflicts with the one remove_install_leftovers tries through its own open, although both run
  // in this process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  remove_install_leftovers(exe_);
  ::close(held);

  for (const Case& c : cases) {
    // symlink_status looks at the entry itself, so for the link it is the link's own presence that
    // counts and not its target's.
    EXPECT_EQ(fs::exists(fs::symlink_status(bin_ / c.name)), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(bin_ / ".quorvel.update-Busy00"));
  EXPECT_EQ(read_text(exe_), "old program");
  EXPECT_EQ(read_text(dir_.path() / "victim"), "untouched");
}

// In every case check succeeds and offers 0.1.11, so the refusal has to come from
// download_and_install. Each case then expects the old program and an unchanged folder listing,
// which rules out a forgotten temporary file.
TEST_F(UpdaterTest, RefusedInstallsLeaveTheExecutableUnchanged) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"one byte changed", [&] {
         serve_release("new program", key_);
         // The signature covers the 11 bytes of "new program", while the 12 bytes of "new
         // programm" are served.
         fetcher_->answers[kPackageUrl] = std::string("new programm");
       }},
      {"signed by another key", [&] { serve_release("new program", other_); }},
      // The manifest is unsigned: only the signed comment vouches for the version offered.
      {"older release offered as newer", [&] {
         serve_release("old signed program", key_, "quorvel 0.1.9");
       }},
      {"another program's release", [&] {
         // Starts with the same letters as the expected comment, so the program's name has to
         // match up to the space.
         serve_release("new program", key_, "quorvelkit 0.1.11");
       }},
      {"minisign's default comment", [&] {
         serve_release("new program", key_, "timestamp:1700000000\tfile:quorvel");
       }},
      {"version with more after it", [&] {
         // Contains the whole expected text at its start; a comparison by prefix would accept it.
         serve_release("new program", key_, "quorvel 0.1.11 beta");
       }},
      {"package unreachable", [&] {
         serve_release("new program", key_);
         // The manifest still answers, so check passes and the failure comes at the package's
         // fetch.
         fetcher_->answers.erase(kPackageUrl);
       }},
  };
  for (const auto& c : cases) {
    fetcher_->answers.clear();
    c.arrange();
    auto entries_before = folder_entries();
    auto updater = make(key_);
    auto update = updater.check();
    ASSERT_TRUE(update && *update) << c.name;
    auto installed = updater.download_and_install(**update);
    EXPECT_FALSE(installed) << c.name;
    EXPECT_EQ(read_text(exe_), "old program") << c.name;
    EXPECT_EQ(folder_entries(), entries_before) << c.name;
  }
}

TEST_F(UpdaterTest, RefusesTheVersionItsSignatureDoesNotName) {
  serve_release("old signed program", key_, "quorvel 0.1.9");
  auto updater = make(key_);
  auto update = updater.check();
  ASSERT_TRUE(update && *update);
  auto installed = updater.download_and_install(**update);
  ASSERT_FALSE(installed);
  // The error quotes the comment that was found, so the log of a refusal tells which release was
  // really signed.
  EXPECT_NE(installed.error().find("\"quorvel 0.1.9\""), std::string::npos) << installed.error();
  // Pre-release and build parts belong to the signed text too, so two builds that differ only
  // there have different comments.
  EXPECT_EQ(release_trusted_comment(*Version::parse("0.2.0-rc.1+b7")), "quorvel 0.2.0-rc.1+b7");
}

// A write that fails half-way (the file size limit, which binds root too) leaves nothing behind.
TEST_F(UpdaterTest, FailedWriteRemovesTheNewFile) {
  serve_release("new program", key_);
  auto updater = make(key_);
  auto update = updater.check();
  ASSERT_TRUE(update && *update);
  // The size limit holds for a whole process and would hinder the tests that follow, so it is set
  // in a child. The child's exit code is 0 for the expected failure, 1 for any other outcome and 3
  // when the limit could not be set.
  pid_t child = ::fork();
  if (child == 0) {
    // By default SIGXFSZ kills the process at the limit; ignored, it lets write fail with an error
    // that install can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // With a limit of 4 bytes the first write takes 4 of the 11, and the next one, for the
    // remaining 7, fails. This leaves a partly written file for install to remove.
    rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto installed = updater.download_and_install(**update);
    ::_exit(!installed && installed.error().find("cannot write") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_text(exe_), "old program");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"quorvel"});
}

// Each install writes a file of its own, made for it: whatever lies beside the program under any
// name is neither reused nor followed.
TEST_F(UpdaterTest, LeavesWhatLiesBesideTheProgramAlone) {
  serve_release("new program", key_);
  write_text(bin_ / ".quorvel.update", "someone else's");
  write_text(dir_.path() / "victim", "untouched");
  // A link with the install prefix that leads outside the folder: had an install written through
  // it, the victim's text would change.
  fs::create_symlink(dir_.path() / "victim", bin_ / ".quorvel.update-link");
  auto updater = make(key_);
  auto update = updater.check();
  ASSERT_TRUE(update && *update);
  auto installed = updater.download_and_install(**update);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_text(exe_), "new program");
  EXPECT_EQ(read_text(bin_ / ".quorvel.update"), "someone else's");
  EXPECT_EQ(read_text(dir_.path() / "victim"), "untouched");
  EXPECT_EQ(folder_entries(),
            (std::vector<std::string>{".quorvel.update", ".quorvel.update-link", "quorvel"}));
}

TEST_F(UpdaterTest, InstallsRunOneAtATime) {
  serve_release("new program", key_);
  auto updater = make(key_);
  auto update = updater.check();
  ASSERT_TRUE(update && *update);
  std::promise<void> downloading, go_on;
  auto downloading_seen = downloading.get_future();
  auto go_on_seen = go_on.get_future().share();
  std::atomic<int> downloads{0};
  // Stops the first download half-way, while its thread holds the updater's install lock. The
  // second call is made during that pause, so the overlap does not depend on timing.
  fetcher_->before_answer = [&](const std::string& url) {
    // Later downloads pass straight through: set_value may be called only once on a promise, and a
    // second install that wrongly got this far would otherwise wait for a release that comes after
    // it.
    if (url != kPackageUrl || downloads++ > 0) return;  // the first download waits
    downloading.set_value();
    go_on_seen.wait();
  };
  tl::expected<void, std::string> first;
  std::thread installer([&] { first = updater.download_and_install(**update); });
  ASSERT_EQ(downloading_seen.wait_for(60s), std::future_status::ready);
  auto second = updater.download_and_install(**update);
  // The first install is released and joined before `second` is judged, because a failed ASSERT
  // returns at once and destroying a joinable std::thread ends the program.
  go_on.set_value();
  installer.join();
  fetcher_->before_answer = nullptr;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another update is being installed");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_text(exe_), "new program");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"quorvel"});
  // The same version goes in again: download_and_install does not compare it with the running one,
  // and the lock was released when the first call returned.
  EXPECT_TRUE(updater.download_and_install(**update));  // the next one runs again
}

TEST_F(UpdaterTest, ReadOnlyFolderFailsBeforeTheDownload) {
  serve_release("new program", key_);
  auto updater = make(key_);
  auto update = updater.check();
  ASSERT_TRUE(update && *update);
  // Forgets check's own request, so an empty list later proves that the package was never asked
  // for.
  fetcher_->asked.clear();
  // Permission bits do not bind root: as root the check runs in a child that has given up root.
  bool as_root = ::geteuid() == 0;
  if (!as_root) ::chmod(bin_.c_str(), 0555);
  // Without root nothing is forked: child is set to 0 and the same branch runs in this process,
  // which then reports through EXPECT and restores the folder's mode.
  pid_t child = as_root ? ::fork() : 0;
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto installed = updater.download_and_install(**update);
    bool refused_early = !installed && installed.error().find("not writable") != std::string::npos &&
                         fetcher_->asked.empty();
    if (as_root) ::_exit(refused_early ? 0 : 1);
    ::chmod(bin_.c_str(), 0755);
    EXPECT_TRUE(refused_early) << (installed ? "installed" : installed.error());
  } else {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(read_text(exe_), "old program");
}

// The release step: what the project's signing script writes is what an install accepts.
TEST_F(UpdaterTest, InstallsWhatTheReleaseScriptSigns) {
  auto www = dir_.path() / "www";
  fs::create_directory(www);
  write_text(www / "quorvel", "new program");
  ASSERT_EQ(net::testing::run_program({QUORVEL_SIGN_RELEASE, key_.key.string(),
                                       (www / "quorvel").string(), kPackageUrl, "0.1.11"}),
            0);
  EXPECT_NE(read_text(www / "quorvel.minisig").find("trusted comment: quorvel 0.1.11\n"),
            std::string::npos);
  fetcher_->answers[kPrimary] = read_text(www / "latest.json");
  fetcher_->answers[kPackageUrl] = read_text(www / "quorvel");
  auto updater = make(key_);
  auto update = updater.check();
  ASSERT_TRUE(update && *update);
  EXPECT_EQ((*update)->release.version.to_string(), "0.1.11");
  auto installed = updater.download_and_install(**update);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_text(exe_), "new program");
  // A version the program could not read is never signed.
  EXPECT_NE(net::testing::run_program({QUORVEL_SIGN_RELEASE, key_.key.string(),
                                       (www / "quorvel").string(), kPackageUrl, "0.1.011"}),
            0);
}

TEST(ConfiguredUpdater, HasTwoHttpsEndpointsAndAMinisignKey) {
  auto settings = configured_updater_settings();
  ASSERT_EQ(settings.endpoints.size(), 2u);
  for (const auto& e : settings.endpoints) {
    EXPECT_TRUE(e.starts_with("https://")) << e;
    EXPECT_TRUE(e.ends_with("/app/latest.json")) << e;
  }
  // Equal addresses would leave nothing to fall back on when the primary fails.
  EXPECT_NE(settings.endpoints[0], settings.endpoints[1]);
  // 152 characters of Base64 hold at most 114 bytes, room for the whole key file with its comment
  // line. The key line by itself is 56 characters long.
  EXPECT_EQ(settings.pubkey.size(), 152u);
  // Updater's constructor keeps a bad key without complaint until an install is tried, so a
  // mistake in the build's key is caught here.
  EXPECT_TRUE(parse_public_key(settings.pubkey));
}

// The real HTTPS client against a local TLS server that serves files, with the primary endpoint
// on a port where nobody listens.
TEST(HttpsUpdater, FallsBackAndInstallsOverTls) {
  net::testing::TempDir dir;
  auto pki = net::testing::TestPki::create(dir.path() / "pki");
  auto www = dir.path() / "www";
  fs::create_directories(www / "app");
  auto key = SigningKey::create(dir.path(), "release");
  write_text(www / "quorvel-next", "new program over TLS");
  auto sig = key.sign(www / "quorvel-next", false, "quorvel 0.1.11");

  // s_server -WWW serves paths relative to its working directory, which it inherits.
  auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is changed only around the server's
  // start and then put back.
  fs::current_path(www);
  auto server = net::testing::TlsServer::start(
      dir.path() / "server.log",
      {"-WWW", "-cert", pki.cert("server").string(), "-key", pki.key("server").string()});
  fs::current_path(cwd);

  // Written after the start because the package's address needs the server's port, which is read
  // from the running server.
  nlohmann::json m = {{"version", "0.1.11"},
                      {"url", fmt::format("https://127.0.0.1:{}/quorvel-next", server->port())},
                      {"signature", sig}};
  write_text(www / "app" / "latest.json", m.dump());

  auto bin = dir.path() / "bin";
  fs::create_directory(bin);
  write_text(bin / "quorvel", "old program");

  auto tls = net::testing::tls_config_trusting(pki.ca_pem());
  // The first address fails to connect, so an update can only come through the second, which makes
  // this a test of the fallback as well.
  Updater updater({{"https://127.0.0.1:1/app/latest.json",
                    fmt::format("https://127.0.0.1:{}/app/latest.json", server->port())},
                   key.configured_pubkey()},
                  *Version::parse("0.1.10"), bin / "quorvel", make_https_fetcher(tls, "quorvel"));
  auto update = updater.check();
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(*update);
  auto installed = updater.download_and_install(**update);
  ASSERT_TRUE(installed) << installed.error();
  // The package was served as quorvel-next; the installed name comes from the executable's path,
  // not from the address.
  EXPECT_EQ(read_text(bin / "quorvel"), "new program over TLS");

  // The same server is refused when its CA is not trusted.
  Updater untrusting({{fmt::format("https://127.0.0.1:{}/app/latest.json", server->port())},
                      key.configured_pubkey()},
                     *Version::parse("0.1.10"), bin / "quorvel",
                     make_https_fetcher(net::tls_client_config(), "quorvel"));
  // False means that check itself failed, not that it found no update. The same address served a
  // manifest just before, so what differs is the trust configuration.
  EXPECT_FALSE(untrusting.check());
}

}  // namespace
}  // namespace quorvel::update
