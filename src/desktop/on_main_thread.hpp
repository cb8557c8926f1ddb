#pragma once
// Running a piece of desktop work on the main thread (the one that runs the GTK loop) from a
// worker thread, and waiting for its result.

#include <functional>
#include <future>
#include <memory>

namespace quorvel::desktop {

// Hands a closure to the main thread's loop, which runs it once, or destroys it unrun when the
// loop ends. False when the loop takes no more work. Any thread.
using PostToMain = std::function<bool(std::function<void()>)>;

// Runs `work` on the main thread and waits for it. When the loop refuses the closure or destroys
// it unrun, the answer is `dropped` instead. Never call from the main thread: it would wait for
// itself.
template <class R>
R wait_on_main(const PostToMain& post, std::function<R()> work, R dropped) {
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> answer = promise->get_future();
  // The promise lives in the closure alone: destroying the closure unrun breaks the promise, and
  // the wait below ends.
  const bool posted = post([promise = std::move(promise), work = std::move(work)]() mutable {
    promise->set_value(work());
  });
  if (!posted) return dropped;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return dropped;
  }
}

}  // namespace quorvel::desktop
