#include "freeze_points.hpp"

#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace quorvel::pulse_test {
namespace {

std::atomic<FreezePoint> armed{FreezePoint::none};
std::atomic<pid_t> stopped{0};

pid_t server_pid() {
  const char* pid = std::getenv("QUORVEL_SOUND_SERVER_PID");
  return pid ? static_cast<pid_t>(std::stol(std::string("0") + pid)) : 0;
}

// The process's state letter from /proc (T: stopped), or 0.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = stat.rfind(')');  // the name in parentheses may hold anything
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

// Stops the server when `point` is armed, and returns once it is seen stopped. The caller holds
// the loop's lock, so the request just made is not yet on its way: the server never answers it.
void maybe_freeze(FreezePoint point) {
  FreezePoint expected = point;
  if (!armed.compare_exchange_strong(expected, FreezePoint::none)) return;
  const pid_t pid = server_pid();
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return;
  stopped = pid;
  // The bound is only against a hang.
  for (int i = 0; i < 2000 && state_of(pid) != 'T'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void freeze_at(FreezePoint point) { armed = point; }
bool froze() {
  const pid_t pid = stopped.load();
  return pid > 0 && state_of(pid) == 'T';
}
void thaw() {
  if (const pid_t pid = stopped.exchange(0); pid > 0) ::kill(pid, SIGCONT);
}

}  // namespace quorvel::pulse_test

namespace p = quorvel::pulse_test;

extern "C" pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb,
                                                    void* userdata) {
  static const auto call =
      p::real<pa_operation* (*)(pa_context*, pa_server_info_cb_t, void*)>(__func__);
  pa_operation* op = call(c, cb, userdata);
  p::maybe_freeze(p::FreezePoint::server_info);
  return op;
}

extern "C" pa_operation* pa_context_get_source_info_list(pa_context* c, pa_source_info_cb_t cb,
                                                         void* userdata) {
  static const auto call =
      p::real<pa_operation* (*)(pa_context*, pa_source_info_cb_t, void*)>(__func__);
  pa_operation* op = call(c, cb, userdata);
  p::maybe_freeze(p::FreezePoint::source_list);
  return op;
}

extern "C" int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                                        pa_stream_flags_t flags) {
  static const auto call =
      p::real<int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t)>(
          __func__);
  const int result = call(s, dev, attr, flags);
  p::maybe_freeze(p::FreezePoint::stream_record);
  return result;
}
