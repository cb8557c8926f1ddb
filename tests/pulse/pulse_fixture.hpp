#pragma once
// Helpers for tests that run against the private sound server of tests/env/with-pulse.sh.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


extern char** environ;

namespace quorvel::pulse_test {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A child process, killed by its process id when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }
  bool signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

 private:
  pid_t pid_ = -1;
};

// "pulseaudio" or "pipewire": which server tests/env/with-*.sh started.
inline std::string server_kind() { return env("QUORVEL_SOUND_SERVER"); }
inline bool on_pipewire() { return server_kind() == "pipewire"; }

// Stops the sound server with SIGSTOP (it keeps its sockets but answers nothing) until the
// object goes, or resume() is called.
class FrozenServer {
 public:
  FrozenServer() : pid_(static_cast<pid_t>(std::stol("0" + env("QUORVEL_SOUND_SERVER_PID")))) {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;
  ~FrozenServer() { resume(); }
  bool valid() const { return pid_ > 0; }
  // Whether the server is still stopped: something else may have let it go on.
  bool held() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = stat.rfind(')');  // the name in parentheses may hold anything
    return pid_ > 0 && end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Sets an environment variable until the object goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The test's scratch folder inside the server's private folder.
inline std::filesystem::path scratch() {
  return std::filesystem::path(env("QUORVEL_PULSE_DIR"));
}

// Speech of about `seconds` seconds, made once per test process.
inline std::filesystem::path speech_file() {
  const auto path = scratch() / "speech.wav";
  if (!std::filesystem::exists(path)) {
    const std::string text =
        "The patient reports a mild headache that started three days ago. "
        "There is no fever and no nausea. Blood pressure is one hundred and twenty over eighty. "
        "We discussed rest, fluids and a follow up visit next week if the symptoms persist. "
        "The patient agrees with the plan and has no further questions today.";
    run("espeak-ng -s 150 -w '" + path.string() + "' '" + text + "' 2>&1");
  }
  return path;
}

// Plays the speech into the null sink, in real time, looping until stopped.
inline std::unique_ptr<Child> play_speech() {
  const auto file = speech_file();
  return std::make_unique<Child>(std::vector<std::string>{
      "bash", "-c", "while paplay -d speaker '" + file.string() + "'; do :; done"});
}

// The sample rate that the server reports for a source (the daemon: 44,100 Hz for "mic";
// PipeWire: 48,000 Hz), 0 when it has no such source.
inline std::uint32_t source_rate(const std::string& source) {
  const std::string rate =
      run("pactl list short sources | awk -v s='" + source +
          "' '$2 == s {for (i = 3; i <= NF; ++i) if ($i ~ /^[0-9]+Hz$/) print $i + 0}'");
  return rate.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(rate));
}

// A microphone that delivers nothing at all, named name(). On the daemon a pipe source that
// nobody writes to. PipeWire feeds such a pipe with zeros, so there it is the virtual source of
// a pw-loopback process that claims to drive its part of the graph and never does: whatever
// records from it is never run.
class DeadMicrophone {
 public:
  DeadMicrophone() {
    if (server_kind() != "pipewire") {
      const auto pipe = scratch() / "dead.fifo";
      loaded_ = !run("pactl load-module module-pipe-source source_name=" + name() + " file='" +
                     pipe.string() + "' format=s16le rate=16000 channels=1")
                     .empty();
      return;
    }
    loopback_ = std::make_unique<Child>(std::vector<std::string>{
        "pw-loopback", "--capture-props=media.class=Audio/Sink node.name=dead_in",
        "--playback-props=media.class=Audio/Source node.name=" + name() +
            " node.driver=true priority.driver=200000"});
    for (int i = 0; i < 100 && source_rate(name()) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    loaded_ = source_rate(name()) != 0;
  }
  DeadMicrophone(const DeadMicrophone&) = delete;
  DeadMicrophone& operator=(const DeadMicrophone&) = delete;
  bool loaded() const { return loaded_; }
  static std::string name() { return "dead"; }

 private:
  std::unique_ptr<Child> loopback_;
  bool loaded_ = false;
};

inline std::string unplug_mic() { return run("pactl unload-module " + env("QUORVEL_PULSE_MIC_MODULE")); }
inline std::string replug_mic() {
  return run("pactl load-module module-remap-source " + env("QUORVEL_PULSE_MIC_ARGS"));
}

}  // namespace quorvel::pulse_test
