/*
 * Tests the clipboard and always-on-top commands against in-memory fakes, and wait_on_main against
 * small posting functions, so no display is needed. Each fake either records the value it gets or
 * returns a preset failure, which lets a test check both the forwarded value and the wrapped
 * message.
 */
#include <thread>

#include <gtest/gtest.h>

#include "desktop/always_on_top.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/on_main_thread.hpp"

namespace quorvel::desktop {
namespace {

// While `failure` is set, a write returns it and leaves `text` as it was.
class FakeClipboard : public Clipboard {
 public:
  std::optional<std::string> failure;
  std::string text;
  tl::expected<void, std::string> write_text(std::string_view t) override {
    if (failure) return tl::unexpected(*failure);
    text = t;
    return {};
  }
};

class FakeWindow : public AlwaysOnTop {
 public:
  std::optional<std::string> failure;
  bool on_top = false;
  tl::expected<void, std::string> set_always_on_top(bool on) override {
    if (failure) return tl::unexpected(*failure);
    on_top = on;
    return {};
  }
};

TEST(ClipboardWriteText, LayerFailuresBecomeIoErrors) {
  FakeClipboard clipboard;
  // The leading blank and the CRLF would expose trimming or line-end conversion on the way.
  ASSERT_TRUE(clipboard_write_text(clipboard, " 줄\r\n"));
  EXPECT_EQ(clipboard.text, " 줄\r\n");

  for (const auto layer : {kClipboardHeld, kClipboardUnknown}) {
    clipboard.failure = std::string(layer);
    const auto result = clipboard_write_text(clipboard, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (AppError{ErrorCode::io, fmt::format("클립보드에 넣지 못했습니다. ({})", layer)}));
  }
}

TEST(WindowSetAlwaysOnTop, PassesTheStateAndWrapsTheWindowLayersText) {
  FakeWindow window;
  ASSERT_TRUE(window_set_always_on_top(window, true));
  EXPECT_TRUE(window.on_top);
  ASSERT_TRUE(window_set_always_on_top(window, false));
  EXPECT_FALSE(window.on_top);

  window.failure = "gone";
  EXPECT_EQ(window_set_always_on_top(window, true), tl::unexpected(std::string("창 설정을 바꾸지 못했습니다. (gone)")));
}

TEST(WaitOnMain, RunsOnThePostedThreadAndReportsDroppedWork) {
  // A stand-in main loop: one thread that runs what is posted to it.
  std::thread::id ran_on;
  const PostToMain run_on_other_thread = [&](std::function<void()> f) {
    // Joining before returning means the task has finished by the time the post reports success;
    // wait_on_main must cope with a result that is ready before it starts waiting.
    std::thread([&ran_on, f = std::move(f)] {
      ran_on = std::this_thread::get_id();
      f();
    }).join();
    return true;
  };
  EXPECT_EQ(wait_on_main<int>(run_on_other_thread, [] { return 7; }, -1), 7);
  EXPECT_NE(ran_on, std::this_thread::get_id());

  // The task is refused outright, so the fallback -1 comes back instead of 7.
  const PostToMain refuse = [](std::function<void()>) { return false; };
  EXPECT_EQ(wait_on_main<int>(refuse, [] { return 7; }, -1), -1);

  // A loop that ends destroys what it still holds without running it.
  const PostToMain drop = [](std::function<void()> f) {
    // The post reports success, yet the task is destroyed on another thread without being called.
    // Only that destruction can end the wait, so a wait that looked for completion alone would
    // hang here.
    std::thread([f = std::move(f)]() mutable { f = nullptr; }).detach();
    return true;
  };
  EXPECT_EQ(wait_on_main<int>(drop, [] { return 7; }, -1), -1);
}

}  // namespace
}  // namespace quorvel::desktop
