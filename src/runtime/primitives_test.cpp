/*
 * Exercises the wake-up, channel, one-shot value and sleep on a running runtime, with plain
 * threads as senders in several tests. The test thread passes a coroutine to block_on and checks
 * what it returned once it has ended. Races against a timer cancel pending waits, and a later wait
 * shows whether the permit or value survived. In the channel load tests each sender counts up from
 * 0, so a tally of values received is also the next value expected and exposes loss or reordering.
 */
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

class Primitives : public ::testing::Test {
 protected:
  // Declared before h_, whose initializer calls rt_.handle(). The fixture is built anew for each
  // test, so no two tests share worker threads.
  Runtime rt_;
  Handle h_ = rt_.handle();
};

// True when the notification came before the time limit.
Task<bool> notified_within(Notify& n, Clock::duration limit) {
  // The first side to finish cancels the other and sets the index: 0 for the permit, 1 for the
  // timer.
  auto r = co_await (n.notified() || sleep_for(limit));
  co_return r.index() == 0;
}

TEST_F(Primitives, NotifyStoresOnePermitAndAbsorbsTheRest) {
  Notify n;
  n.notify_one();
  n.notify_one();
  n.notify_one();
  // The closure is a temporary that lives until block_on returns, so the coroutine may use its
  // reference captures throughout.
  auto turns = h_.block_on([&]() -> Task<std::vector<bool>> {
    std::vector<bool> got;
    got.push_back(co_await notified_within(n, 200ms));
    got.push_back(co_await notified_within(n, 30ms));
    co_return got;
  }());
  // The first wait takes the single stored permit at once; the second finds none and runs into its
  // 30 ms limit.
  EXPECT_EQ(turns, (std::vector<bool>{true, false}));
}

TEST_F(Primitives, NotifyFromPlainThreadWakesWaiter) {
  Notify n;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    n.notify_one();
  });
  // The 5 s limit only bounds a failing run; normally the wait ends after about 20 ms.
  EXPECT_TRUE(h_.block_on(notified_within(n, 5s)));
  t.join();
}

TEST_F(Primitives, CancelledNotifyWaitKeepsThePermit) {
  Notify n;
  auto got = h_.block_on([&]() -> Task<std::vector<bool>> {
    std::vector<bool> r;
    r.push_back(co_await notified_within(n, 10ms));  // times out, the wait is cancelled
    n.notify_one();
    r.push_back(co_await notified_within(n, 1s));
    co_return r;
  }());
  EXPECT_EQ(got, (std::vector<bool>{false, true}));
}

TEST_F(Primitives, ChannelKeepsEachProducersOrderAndEndsWhenSendersAreGone) {
  constexpr int kPerThread = 2000;
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    // The init-capture copies the Sender, so each thread holds its own end and gives it up when
    // its closure is destroyed.
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  // The count is 4 here, the original and three copies. Unless the original is closed too, it
  // never reaches 0 and the receive loop below would wait forever.
  tx.close();
  auto next = h_.block_on([&rx]() -> Task<std::vector<int>> {
    std::vector<int> expected(3, 0);
    while (auto v = co_await rx.receive()) {
      // Stopping at the first gap or swap leaves that producer's count below kPerThread, so the
      // comparison after the loop fails.
      if (v->second != expected[v->first]) break;
      ++expected[v->first];
    }
    co_return expected;
  }());
  for (auto& t : producers) t.join();
  EXPECT_EQ(next, (std::vector<int>{kPerThread, kPerThread, kPerThread}));
  EXPECT_TRUE(rx.is_closed());
}

TEST_F(Primitives, SendAfterReceiverIsGoneReportsFalse) {
  auto [tx, rx] = unbounded_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  { auto gone = std::move(rx); }
  // The moved-from rx holds no state; it was the destruction of `gone` that marked the receiver
  // dead and dropped the queued "a".
  EXPECT_FALSE(tx.send("b"));
}

// A receive that loses a race against a timer must leave its value queued. The producer is a
// plain thread sending at random moments, so values arrive just before, during and after the
// cancellation of pending receives. It goes on until enough races were lost by the receive,
// whatever the speed of the machine.
TEST_F(Primitives, CancelledReceiveNeverLosesAValue) {
  constexpr int kMinValues = 600;
  constexpr int kMinTimeouts = 50;
  std::atomic<int> timeouts{0};
  std::atomic<int> sent{0};
  auto [tx, rx] = unbounded_channel<int>();
  // The thread owns the only Sender, so its end closes the channel, which is what finally gives
  // the receive loop its nullopt.
  std::thread producer([&sent, &timeouts, tx = std::move(tx)]() mutable {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pause_us(0, 2000);
    // Both conditions must be met: at least 600 values sent and at least 50 receives timed out.
    // The receiver raises `timeouts` while this loop reads it, hence the atomic.
    for (int i = 0; i < kMinValues || timeouts < kMinTimeouts; ++i) {
      tx.send(i);
      ++sent;
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    }
  });
  struct Tally {
    int received = 0;
    int out_of_order = 0;
  };
  auto tally = h_.block_on([](Receiver<int>& rx, std::atomic<int>& timeouts) -> Task<Tally> {
    Tally t;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> limit_us(0, 1500);
    for (;;) {
      // A flat race of two, the form in which receive() may lose without taking a value.
      auto r = co_await (rx.receive() || sleep_for(std::chrono::microseconds(limit_us(rng))));
      if (r.index() == 1) {
        ++timeouts;
        continue;
      }
      auto& v = std::get<0>(r);
      if (!v) break;
      // With 0, 1 and 2 received the tally is 3, so 3 must come next. Were 3 lost, 4 would arrive
      // against a tally of 3 and count as out of order.
      if (*v != t.received) ++t.out_of_order;
      ++t.received;
    }
    co_return t;
  }(rx, timeouts));
  producer.join();
  // Catches a loss at the very end, which leaves no later value to arrive out of order.
  EXPECT_EQ(tally.received, sent.load());
  EXPECT_EQ(tally.out_of_order, 0);
}

// Waiting on two channels at once: race their wait_ready() (which takes nothing) and then take
// with try_receive, so that values arriving on both at the same moment are all kept.
TEST_F(Primitives, WaitingOnTwoChannelsKeepsEveryValue) {
  constexpr int kPerChannel = 400;
  auto [atx, arx] = unbounded_channel<int>();
  auto [btx, brx] = unbounded_channel<int>();
  auto produce = [](Sender<int> tx, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pause_us(0, 1000);
    for (int i = 0; i < kPerChannel; ++i) {
      tx.send(i);
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    }
  };
  // The Sender moves into produce's own parameter, so the channel closes when the function
  // returns.
  std::thread a(produce, std::move(atx), 1);
  std::thread b(produce, std::move(btx), 2);
  auto counts = h_.block_on([](Receiver<int>& arx, Receiver<int>& brx) -> Task<std::pair<int, int>> {
    // Each count goes up only when the value equals it. If 3 were lost, the count would stay at 3,
    // since no later value matches.
    std::pair<int, int> n{0, 0};
    // is_closed also requires an empty queue, so the loop cannot end with values still waiting.
    while (!arx.is_closed() || !brx.is_closed()) {
      // Three awaitables make a nested race, whose inner result may be discarded; here that result
      // carries no value. The timer bounds each wait to about 500 us.
      co_await (arx.wait_ready() || brx.wait_ready() || sleep_for(500us));
      while (auto v = arx.try_receive()) n.first += *v == n.first;
      while (auto v = brx.try_receive()) n.second += *v == n.second;
    }
    co_return n;
  }(arx, brx));
  a.join();
  b.join();
  EXPECT_EQ(counts, (std::pair<int, int>{kPerChannel, kPerChannel}));
}

TEST_F(Primitives, OneShotDeliversValueOrReportsDroppedSender) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable { tx.send("열림"); });
  auto [dropped_tx, dropped_rx] = oneshot<int>();
  { auto gone = std::move(dropped_tx); }
  // The first receive may have to wait for the thread; the second finds its sender already gone
  // and completes with nullopt.
  auto got = h_.block_on([&]() -> Task<std::pair<std::optional<std::string>, std::optional<int>>> {
    auto a = co_await rx.receive();
    auto b = co_await dropped_rx.receive();
    co_return std::pair{a, b};
  }());
  t.join();
  EXPECT_EQ(got.first, "열림");
  EXPECT_EQ(got.second, std::nullopt);
}

TEST_F(Primitives, CancelledOneShotWaitLeavesTheValue) {
  auto [tx, rx] = oneshot<int>();
  // The closure owns the sender, keeping it alive during the first wait. Were it dropped earlier,
  // that receive would complete with nullopt and beat the timer.
  auto got = h_.block_on([&, tx = std::move(tx)]() mutable -> Task<std::optional<int>> {
    auto first = co_await (rx.receive() || sleep_for(10ms));
    EXPECT_EQ(first.index(), 1u);
    tx.send(5);
    co_return co_await rx.receive();
  }());
  EXPECT_EQ(got, 5);
}

TEST_F(Primitives, SleepWaitsAtLeastItsDuration) {
  auto took = h_.block_on([]() -> Task<Clock::duration> {
    auto start = Clock::now();
    co_await sleep_for(30ms);
    co_return Clock::now() - start;
  }());
  // Only the lower bound is checked, because a busy machine may resume the coroutine late.
  EXPECT_GE(took, 30ms);
}

}  // namespace
}  // namespace quorvel::runtime
