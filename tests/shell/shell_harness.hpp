#pragma once
// Driving the real shell from a test on the main thread: the test pumps the GTK main loop itself
// while it waits.

#include <glib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/application.hpp"

namespace quorvel::shell_test {

using namespace std::chrono_literals;

template <class Pred>
inline bool pump_until(Pred pred, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  pump_until([&] { return std::chrono::steady_clock::now() > until; }, duration + 1s);
}

// The standard output of a command line.
inline std::string command_output(const std::string& command) {
  gchar* out = nullptr;
  g_spawn_command_line_sync(command.c_str(), &out, nullptr, nullptr, nullptr);
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

// Runs an async function body in the window's page; its result as JSON, or a failure text.
inline std::string eval(shell::Window* window, const std::string& body) {
  std::optional<tl::expected<std::string, std::string>> result;
  window->run_script(body, [&](auto r) { result = std::move(r); });
  if (!pump_until([&] { return result.has_value(); })) return "\"timeout\"";
  if (!*result) return nlohmann::json("script error: " + result->error()).dump();
  return **result;
}

}  // namespace quorvel::shell_test
