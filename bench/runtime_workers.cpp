// How many worker threads the runtime needs. Its work is almost all waiting on the network, but
// up to three workers can be held at once by pause, resume and status waiting for the recorder
// lock while a start or stop holds it. With those three held, streams exchange 3,840-byte
// messages (a live chunk) with an echo peer on loopback, back to back, and the bench prints the
// round trip (median, 99th percentile) and the messages per second for each worker count: first
// one stream (a live stream), then eight (far more than the program ever runs at once). It ends
// with the figures of the program's worker count (kDefaultWorkerThreads): no stall, round trips
// far inside the 120 ms between two live chunks, and no other count much faster.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/runtime.hpp"
#include "targets.hpp"

using namespace quorvel;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMessage = 3840;
constexpr int kRounds = 2000;
constexpr int kLockWaits = 3;

asio::awaitable<void> echo(tcp::socket socket) {
  std::array<char, kMessage> buffer;
  try {
    for (;;) {
      co_await asio::async_read(socket, asio::buffer(buffer), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(buffer), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), asio::detached);
  }
}

// The echo peer, on a thread of its own outside the runtime.
class EchoPeer {
 public:
  EchoPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_all(acceptor_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoPeer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Stream {
  std::vector<double> round_trips_us;
  std::promise<void> done;
};

// Never inlined: where GCC 12 inlines a coroutine's start, it warns, wrongly, of a mismatched
// delete of its frame (-Wmismatched-new-delete).
[[gnu::noinline]] runtime::Task<void> run_stream(unsigned short port, Stream* stream) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  std::array<char, kMessage> out{}, in{};
  for (int r = 0; r < kRounds; ++r) {
    auto start = Clock::now();
    co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(in), asio::use_awaitable);
    stream->round_trips_us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  stream->done.set_value();
}

// Holds one worker thread until the lock is free, as a command waiting for the recorder lock.
runtime::Task<void> wait_for_lock(std::mutex* lock) {
  std::lock_guard hold(*lock);
  co_return;
}

struct Result {
  bool stalled = false;
  double median_us = 0;
  double p99_us = 0;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

Result measure(unsigned workers, int streams, const EchoPeer& peer) {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = workers});
  std::mutex recorder_lock;
  recorder_lock.lock();  // a start or stop in its blocking part
  for (int i = 0; i < kLockWaits; ++i) rt.handle().spawn("lock wait", wait_for_lock(&recorder_lock));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::vector<std::unique_ptr<Stream>> all;
  auto start = Clock::now();
  for (int s = 0; s < streams; ++s) {
    all.push_back(std::make_unique<Stream>());
    rt.handle().spawn("stream", run_stream(peer.port(), all.back().get()));
  }
  bool stalled = false;
  for (auto& s : all) {
    stalled |= s->done.get_future().wait_until(start + std::chrono::seconds(2)) !=
               std::future_status::ready;
    if (stalled) break;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  recorder_lock.unlock();
  if (stalled) {
    std::printf("  %2u workers, %d stream(s): stalled while the lock waits hold the workers\n",
                workers, streams);
    rt.shutdown();
    return {.stalled = true};
  }
  std::vector<double> trips;
  for (auto& s : all) trips.insert(trips.end(), s->round_trips_us.begin(), s->round_trips_us.end());
  Result result{.median_us = percentile(trips, 0.5), .p99_us = percentile(trips, 0.99)};
  std::printf("  %2u workers, %d stream(s): round trip median %6.1f us, p99 %7.1f us, %8.0f msg/s\n",
              workers, streams, result.median_us, result.p99_us,
              static_cast<double>(trips.size()) / seconds);
  return result;
}

}  // namespace

int main() {
  EchoPeer peer;
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  const unsigned ours = runtime::kDefaultWorkerThreads;
  std::vector<unsigned> counts = {3, 4, 5, 6, 8};
  if (cores > 8) counts.push_back(cores);
  std::printf("runtime workers, %d of them held by recorder-lock waits (%u cores here)\n",
              kLockWaits, cores);
  struct Figures {
    int streams;
    Result own;
    double best_other_median = 0;  // the fastest count above the program's
  };
  std::vector<Figures> all;
  for (int streams : {1, 8}) {
    Figures f{streams, {}, 0};
    for (unsigned workers : counts) {
      Result r = measure(workers, streams, peer);
      if (workers == ours) f.own = r;
      if (workers > ours && !r.stalled &&
          (f.best_other_median == 0 || r.median_us < f.best_other_median)) {
        f.best_other_median = r.median_us;
      }
    }
    all.push_back(f);
  }
  bench::Targets targets;
  using Op = bench::Targets::Op;
  for (const Figures& f : all) {
    const std::string what = std::to_string(ours) + " workers, " + std::to_string(f.streams) +
                             (f.streams == 1 ? " stream" : " streams");
    targets.check("stalls, " + what, f.own.stalled ? 1 : 0, Op::at_most, 0);
    if (f.own.stalled) continue;
    targets.check("round trip median, " + what, f.own.median_us, Op::less, 1000, "us");
    targets.check("round trip p99, " + what, f.own.p99_us, Op::less, 10000, "us");
    if (f.best_other_median > 0) {
      targets.check("round trip median, " + what + ", against the fastest larger count",
                    f.own.median_us / f.best_other_median, Op::at_most, 1.5);
    }
  }
  return targets.exit_code();
}
