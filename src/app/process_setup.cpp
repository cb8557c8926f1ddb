#include "app/process_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib-unix.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace quorvel::app {

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  ::umask(077);
  ::tzset();
}

void fatal_stop(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write, so the message is whole even while other threads log.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::abort();
}

namespace {

struct SignalRoute {
  std::function<void()> end_loop;
};

gboolean on_exit_signal(gpointer data) noexcept {
  auto* route = static_cast<SignalRoute*>(data);
  if (route->end_loop) route->end_loop();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void route_exit_signals(std::function<void()> end_loop) {
  // Lives as long as the process: the sources may fire until the very end.
  auto* route = new SignalRoute{std::move(end_loop)};
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_exit_signal, route);
}

void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace quorvel::app
