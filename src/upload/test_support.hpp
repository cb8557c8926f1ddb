#pragma once
// Shared by the upload tests: a log sink that keeps every record, and small file helpers.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace quorvel::upload::test {

struct LoggedLine {
  log::Level level;
  std::string target;
  std::string message;
};

// Installed for its lifetime; keeps records of every level.
class LogCapture final : public log::Sink {
 public:
  LogCapture() {
    log::set_sink(this);
    log::set_max_level(log::Level::debug);
  }
  ~LogCapture() override { log::set_sink(nullptr); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  void flush() override {}
  std::vector<LoggedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quorvel::upload::test

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/peer_environment.hpp"

namespace quorvel::upload::test {

// The scripted aiohttp server of testdata/upload_server.py on 127.0.0.1, in its own directory;
// over TLS when given a certificate. Stopped by its PID at destruction.
class UploadServer {
 public:
  UploadServer(const std::filesystem::path& dir, const std::filesystem::path& cert = {},
               const std::filesystem::path& key = {})
      : dir_(dir) {
    std::filesystem::create_directories(dir_);
    // Debian's own interpreter, which has python3-aiohttp.
    std::vector<std::string> argv = {"/usr/bin/python3", QUORVEL_UPLOAD_SERVER_SCRIPT, "--dir",
                                     dir_.string()};
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert.string(), "--key", key.string()});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    test_support::PeerEnvironment env;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a test that was killed
      execve(args[0], args.data(), env.get());
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(dir_ / "port")) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no server");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::stoi(read_file(dir_ / "port"));
  }
  ~UploadServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string base(const char* scheme = "https") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // {"default": ENTRY, "by_client": {...}}; see the script for ENTRY.
  void plan(const nlohmann::json& plan) const {
    write_file(dir_ / "plan.tmp", plan.dump());
    std::filesystem::rename(dir_ / "plan.tmp", dir_ / "plan.json");
  }
  void release() const { write_file(dir_ / "release", ""); }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  std::string received_file(int n) const {
    return read_file(dir_ / ("upload-" + std::to_string(n) + ".bin"));
  }
  // The value of a header of a recorded request, or "" when absent; names ignore case.
  static std::string header(const nlohmann::json& request, std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(c));
    for (const auto& h : request["headers"]) {
      std::string key = h[0];
      for (auto& c : key) c = static_cast<char>(std::tolower(c));
      if (key == name) return h[1];
    }
    return {};
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quorvel::upload::test
