// Uploads a one-hour recording (115 MB) to the local scripted server over TLS, once with the
// application's upload path (queue, worker, libcurl client) and once with `curl -F`, and prints
// both times, their ratio and this process's peak memory above its idle level.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>

#include "audio/wav.hpp"
#include "net/testing/test_pki.hpp"
#include "net/testing/tls_config_testing.hpp"
#include "upload/server_address.hpp"
#include "upload/test_support.hpp"
#include "upload/upload_service.hpp"
#include "test_support/peer_environment.hpp"
#include "targets.hpp"

using namespace quorvel;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr const char* kEnc = "e1b2c3d4-0000-4000-8000-00000000000e";
constexpr const char* kClient = "b0000000-0000-4000-8000-00000000000b";
// One hour at 16,000 two-byte samples a second: 3600 × 16000 × 2 = 115,200,000 bytes of audio. The
// WAV header is not counted, so the whole file's size is given below as this plus 44.
constexpr std::uint64_t kDataBytes = 3600ull * 16000 * 2;

// Peak resident memory of this process in KiB, or -1 if the status file has no such line. The
// kernel's high-water mark never falls on its own, so a later reading covers everything since the
// start.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Dropping the six characters of the label leaves blanks, the number and a unit; stol skips
    // the blanks and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void write_recording(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto header = audio::build_wav_header(kDataBytes);
  out.write(reinterpret_cast<const char*>(header.data()), header.size());
  std::vector<char> block(1 << 16);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 37);
  for (std::uint64_t written = 0; written < kDataBytes; written += block.size()) {
    // The audio is not a whole number of 65,536-byte blocks: after 1,757 full ones, the last write
    // is cut to 53,248 bytes so that the file matches its header.
    const auto n = std::min<std::uint64_t>(kDataBytes - written, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
  }
  // Closing hands the stream's buffered tail to the kernel; the fsync below goes through another
  // descriptor and would not see bytes still held in the stream.
  out.close();
  // A real recording is on the disk already (the recorder flushes it every second); without
  // this, the queue's own fsync would pay for writing out the whole file.
  int fd = ::open(path.c_str(), O_RDONLY);
  ::fsync(fd);
  ::close(fd);
}

// Lets the main thread block until an upload ends. The end is kept in a flag under the mutex, so
// one reported before wait() is called is not lost. Events must be upload states, as std::get
// throws on another alternative.
class DoneWaiter final : public EventSink {
 public:
  void emit(AppEvent event) override {
    auto& state = std::get<events::UploadState>(event);
    std::lock_guard lock(mutex_);
    if (state.state == UploadPhase::done || state.state == UploadPhase::failed) {
      ended_ = true;
      ok_ = state.state == UploadPhase::done;
      cv_.notify_all();
    }
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
    // Cleared for the next round, which would otherwise return at once with this round's result.
    // There is no time limit on the wait.
    ended_ = false;
    return ok_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false, ok_ = false;
};

// Wall time of one curl run in seconds, process start included. A failed run ends the whole
// benchmark, since a ratio against it would mean nothing.
double time_curl(const std::string& url, const std::filesystem::path& ca,
                 const std::filesystem::path& file) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "-f", "-o", "/dev/null", "--cacert",
                                   ca.string(), "-H", "Authorization: Bearer tok", "-F",
                                   "duration_sec=3600.000", "-F",
                                   std::string("client_id=") + kClient, "-F",
                                   "file=@" + file.string() + ";type=audio/wav", url};
  std::vector<char*> args;
  // These pointers reach into the strings of argv, which must stay unchanged until the exec.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  test_support::PeerEnvironment env;  // curl is the reference, with OpenSSL's own defaults
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvpe(args[0], args.data(), env.get());
    // Reached only when the exec fails. _exit leaves the parent's buffered output and exit
    // handlers alone, and the 127 is caught by the status check below.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status: an exit code of 22 prints as 5632 (22 × 256).
    std::fprintf(stderr, "curl failed: %d\n", status);
    std::exit(1);
  }
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  net::testing::TempDir dir;
  auto pki = net::testing::TestPki::create(dir.path() / "pki");
  upload::test::UploadServer server(dir.path() / "server", pki.cert("server"),
                                    pki.key("server"));
  auto data = dir.path() / "data";
  std::filesystem::create_directories(data / "recordings");
  auto file = upload::recording_path(data, kEnc, kClient);
  std::string url = server.base() + "/api/v1/encounters/" + kEnc + "/recordings";

  auto events = std::make_shared<DoneWaiter>();
  auto service = upload::UploadService::create(
      data, events, net::testing::tls_config_trusting(pki.ca_pem()), upload::UploadTimings{});
  if (!service) return 1;
  runtime::Runtime rt(runtime::RuntimeOptions{2});
  upload::UploadService::spawn_worker(*service, rt.handle());

  auto client = upload::make_http_client(
      {std::chrono::milliseconds(10000), "quorvel/0.1.10",
       net::testing::tls_config_trusting(pki.ca_pem())});
  if (!client) return 1;
  double best_curl = 1e9, best_ours = 1e9, best_client = 1e9;
  // Curl runs as a child process, so its memory never enters these figures.
  long idle = peak_kib(), peak = 0;  // set up, nothing uploaded yet
  for (int round = 0; round < 2; ++round) {
    // Written anew each round because the queued upload ends by deleting the file; that upload
    // therefore also comes last, after curl and the bare request have read it.
    write_recording(file);
    best_curl = std::min(best_curl, time_curl(url, pki.cert("ca"), file));
    {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      upload::RecordingRequest request{url, "tok", "3600.000", kClient,
                                       std::string(kClient) + ".wav", fd, kDataBytes + 44,
                                       std::chrono::milliseconds(1'220'000)};
      auto start = std::chrono::steady_clock::now();
      auto reply = (*client)->post_recording(request);
      best_client = std::min(best_client, Seconds(std::chrono::steady_clock::now() - start).count());
      ::close(fd);
      if (!reply || reply->status != 201) return 1;
    }
    auto start = std::chrono::steady_clock::now();
    auto queued = (*service)->queue_recording(
        {kClient, kEnc, 3600.0, "2025-03-14T09:15:30Z", 0, std::nullopt},
        {server.base(), "tok"});
    // The wait is skipped when queueing fails, as no ending might ever come to wake it.
    if (!queued || !events->wait()) {
      std::fprintf(stderr, "upload failed\n");
      return 1;
    }
    best_ours = std::min(best_ours, Seconds(std::chrono::steady_clock::now() - start).count());
    peak = peak_kib();
  }
  std::printf("file: %.1f MB (one hour, 16 kHz mono 16-bit)\n", (kDataBytes + 44) / 1e6);
  std::printf("quorvel upload: %.3f s (queue, save, worker, request, delete, save)\n", best_ours);
  std::printf("quorvel request alone: %.3f s\n", best_client);
  std::printf("curl -F:        %.3f s\n", best_curl);
  std::printf("ratio of the request alone to curl: %.3f\n", best_client / best_curl);
  std::printf("peak memory: %.1f MB, idle %.1f MB\n", peak / 1024.0, idle / 1024.0);
  rt.shutdown();
  bench::Targets targets;
  using Op = bench::Targets::Op;
  // The full path is held to curl's time, queue and saves included; the bare request's ratio is
  // only printed.
  targets.check("upload time ratio quorvel/curl", best_ours / best_curl, Op::at_most, 1.0);
  // For example, 20,480 KiB idle and a peak of 28,672 KiB give 8.0, within the target.
  targets.check("peak memory above idle", (peak - idle) / 1024.0, Op::at_most, 10, "MB");
  return targets.exit_code();
}
