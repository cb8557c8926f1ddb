/*
 * Keeps one process per data folder through a flock, and lets a second process ask the first to
 * show its window over a Unix socket. The holder of the lock starts the listener, whose sockets
 * are watched by GLib sources: on_listen accepts connections and on_client gathers the bytes of
 * each until a verdict is possible. All listener state sits in Impl and is touched from main loop
 * callbacks without locking, so it must stay on that thread.
 */
#include "instance/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

namespace quorvel::instance {
namespace {

namespace fs = std::filesystem;

// The length counts too: on_client judges a connection once it has received this many bytes, five
// with the newline.
constexpr std::string_view kShowRequest = "show\n";
// Connections waiting for their request; more are closed at once.
constexpr std::size_t kMaxPending = 8;

std::string os_error(int err) { return std::strerror(err); }

tl::expected<sockaddr_un, std::string> socket_address(const fs::path& data_dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (data_dir / kSocketFileName).string();
  // The >= leaves room for the terminating zero. With the 108 bytes of sun_path on Linux, a path
  // of 107 bytes still fits.
  if (path.size() >= sizeof(addr.sun_path)) {
    return tl::unexpected(fmt::format("the socket path {} is too long", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

tl::expected<std::pair<InstanceLock::Outcome, std::unique_ptr<InstanceLock>>, std::string>
InstanceLock::acquire(const fs::path& data_dir) {
  auto path = data_dir / kLockFileName;
  // O_NOFOLLOW makes the open fail when the lock file is a symbolic link. The file is only locked;
  // nothing is written to it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return tl::unexpected(fmt::format("cannot open {} ({})", path.string(), os_error(errno)));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::pair{Outcome::held_elsewhere, nullptr};
    return tl::unexpected(fmt::format("cannot lock {} ({})", path.string(), os_error(err)));
  }
  return std::pair{Outcome::acquired, std::unique_ptr<InstanceLock>(new InstanceLock(fd))};
}

// Closing the descriptor releases the flock, unless a forked child still holds a copy of it. The
// lock file itself stays in the folder.
InstanceLock::~InstanceLock() { ::close(fd_); }

bool request_show(const fs::path& data_dir) {
  auto addr = socket_address(data_dir);
  if (!addr) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // MSG_NOSIGNAL turns a vanished listener into a failed send instead of a SIGPIPE. True means
  // that the bytes were handed to the socket, not that the window has been shown.
  bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0 &&
              ::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(kShowRequest.size());
  ::close(fd);
  return sent;
}

struct ShowRequestListener::Impl {
  struct Pending {
    guint source = 0;
    std::string received;
  };

  int listen_fd = -1;
  guint listen_source = 0;
  fs::path socket_path;
  std::function<void()> on_show;
  std::map<int, Pending> pending;  // by client descriptor; main thread

  // Sources are removed before their descriptors are closed, so the main loop never polls a closed
  // or reused number. The socket file is deleted only if start got as far as storing listen_fd.
  ~Impl() {
    for (auto& [fd, p] : pending) {
      g_source_remove(p.source);
      ::close(fd);
    }
    if (listen_source != 0) g_source_remove(listen_source);
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(socket_path.c_str());
    }
  }

  void drop(int fd) {
    auto it = pending.find(fd);
    if (it == pending.end()) return;
    g_source_remove(it->second.source);
    pending.erase(it);
    ::close(fd);
  }

  // Collects the bytes of one connection over as many calls as they take. "sho" followed by a
  // hang-up ends with three bytes and no match; "quit\n" reaches five bytes and fails the
  // comparison. Being noexcept, it ends the process if on_show throws, rather than unwinding
  // through the C frames of GLib.
  static gboolean on_client(gint fd, GIOCondition, gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    auto& p = self->pending[fd];
    char buffer[16];
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    // Zero means that the peer has closed, a negative count a real failure; both finish the
    // connection.
    bool done = n <= 0;
    if (n > 0) {
      p.received.append(buffer, static_cast<std::size_t>(n));
      done = p.received.size() >= kShowRequest.size();
    }
    if (!done) return G_SOURCE_CONTINUE;
    // Decided before the erase below, which destroys p and the text in it.
    bool show = p.received == kShowRequest;
    // The source is removed by returning G_SOURCE_REMOVE; forget its id first.
    p.source = 0;
    self->pending.erase(fd);
    ::close(fd);
    if (show && self->on_show) self->on_show();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_listen(gint, GIOCondition, gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    // One wake-up can stand for several waiting connections, so it accepts until accept4 fails.
    // The listening socket must be non-blocking, or the last call would stall the main loop.
    for (;;) {
      int fd = ::accept4(self->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return G_SOURCE_CONTINUE;
      ucred peer{};
      socklen_t len = sizeof(peer);
      // The kernel supplies the peer's user id. If it cannot be read, the connection counts as
      // foreign and is closed.
      bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
                       peer.uid == ::getuid();
      if (!same_user || self->pending.size() >= kMaxPending) {
        ::close(fd);
        continue;
      }
      auto& p = self->pending[fd];
      // G_IO_HUP and G_IO_ERR also wake on_client for a client that leaves without sending, so its
      // slot is freed.
      p.source = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                               &Impl::on_client, self);
    }
  }
};

tl::expected<std::unique_ptr<ShowRequestListener>, std::string> ShowRequestListener::start(
    const fs::path& data_dir, std::function<void()> on_show) {
  auto addr = socket_address(data_dir);
  if (!addr) return tl::unexpected(addr.error());
  auto impl = std::make_unique<Impl>();
  impl->on_show = std::move(on_show);
  impl->socket_path = data_dir / kSocketFileName;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(fmt::format("cannot create a socket ({})", os_error(errno)));
  // Left behind by a copy that ended without cleaning up; only the lock holder gets here.
  ::unlink(impl->socket_path.c_str());
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr));
  // Kept before chmod, which can change errno.
  int bind_err = errno;
  // The data folder is private already; the socket's own mode says the same.
  if (bound == 0) ::chmod(impl->socket_path.c_str(), 0600);
  if (bound != 0 || ::listen(fd, 4) != 0) {
    int err = bound != 0 ? bind_err : errno;
    ::close(fd);
    return tl::unexpected(
        fmt::format("cannot listen on {} ({})", impl->socket_path.string(), os_error(err)));
  }
  // From here the destructor of Impl closes the socket and deletes its file; until then the
  // failure paths close the descriptor themselves.
  impl->listen_fd = fd;
  // The raw pointer stays valid because moving the unique_ptr does not move the Impl, whose
  // destructor removes this source.
  impl->listen_source = g_unix_fd_add(fd, G_IO_IN, &Impl::on_listen, impl.get());
  return std::unique_ptr<ShowRequestListener>(new ShowRequestListener(std::move(impl)));
}

ShowRequestListener::ShowRequestListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the header only declares Impl, and deleting it needs the full type.
ShowRequestListener::~ShowRequestListener() = default;

}  // namespace quorvel::instance
