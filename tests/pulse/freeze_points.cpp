#include "freeze_points.hpp"

#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace quorvel::pulse_test {
namespace {

std::atomic<FreezePoint> armed{FreezePoint::none};
std::atomic<pid_t> stopped{0};

pid_t server_pid() {
  const char* pid = std::getenv("QUORVEL_SOUND_SERVER_PID");
  return pid ? static_cast<pid_t>(std::stol(std::string("0") + pid)) : 0;
}

// Stops the server when `point` is armed. The caller holds the loop's lock, so the request just
// made is not yet on its way: the server never answers it.
void maybe_freeze(FreezePoint point) {
  FreezePoint expected = point;
  if (!armed.compare_exchange_strong(expected, FreezePoint::none)) return;
  const pid_t pid = server_pid();
  if (pid > 0 && ::kill(pid, SIGSTOP) == 0) stopped = pid;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void freeze_at(FreezePoint point) { armed = point; }
bool froze() { return stopped.load() > 0; }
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
