/*
 * Starts the capture thread and gives its owner a handle to steer and end it. Both sides share
 * atomic flags and a channel: a request sets its flag, then sends a wake. One promise reports how
 * the start went, which the spawning call waits for; another carries the final summary, collected
 * by stop after the join.
 */
#include "session/recorder_handle.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include "session/session_thread.hpp"

namespace quorvel::session {

SessionSummary abnormal_end_summary() {
  SessionSummary summary;
  summary.error = input_open_failed("녹음 스레드가 비정상 종료했습니다");
  return summary;
}

bool is_abnormal_end(const SessionSummary& summary) {
  static const AppError kAbnormal = *abnormal_end_summary().error;
  // Both conditions must hold: a summary that counted samples is not an abnormal end, even with
  // this error.
  return summary.samples == 0 && summary.error == kAbnormal;
}

RecorderHandle& RecorderHandle::operator=(RecorderHandle&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable terminates the program, so the old
    // session is ended first.
    if (thread_.joinable()) stop();
    sender_ = std::move(other.sender_);
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
    result_ = std::move(other.result_);
  }
  return *this;
}

RecorderHandle::~RecorderHandle() {
  if (thread_.joinable()) stop();
}

void RecorderHandle::wake() const {
  // A refused wake is ignored: a full queue already holds messages for the thread to wake for.
  if (sender_) sender_->try_send(InputMessage{capture::input::Wake{}, 0});
}

SessionSummary RecorderHandle::stop() {
  if (control_) control_->stop_flag.exchange(true);
  wake();
  if (!thread_.joinable()) return abnormal_end_summary();
  thread_.join();
  try {
    return result_.get();
  } catch (...) {
    // The thread failed instead of returning; its file stays as it was.
    return abnormal_end_summary();
  }
}

bool RecorderHandle::is_finished() const {
  // The thread is tested first because result_ is no longer valid once stop has taken its value.
  return !thread_.joinable() ||
         result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Result<RecorderHandle> spawn_capture_session(capture::AudioBackendPtr backend, EventSinkPtr events,
                                             SessionConfig config) {
  auto control = std::make_shared<SessionControl>();
  auto channel = std::make_shared<SessionChannel>();
  StartReport report;
  std::future<std::optional<AppError>> started = report.get_future();
  std::promise<SessionSummary> result;
  std::future<SessionSummary> summary = result.get_future();

  RecorderHandle handle;
  try {
    handle.thread_ = std::thread(
        [context = SessionContext{channel, std::move(config), std::move(backend),
                                  std::move(events), control},
         report = std::move(report), result = std::move(result)]() mutable {
          pthread_setname_np(pthread_self(), "quorvel-audio");
          // Nothing may escape the thread: a failure becomes the abnormal end, and a start
          // report never sent shows as a broken promise to the waiting caller.
          StartReport start = std::move(report);
          try {
            SessionSummary s = session_thread_main(context, start);
            // Closed before the result is set, so whoever sees the session finished finds the
            // channel already closed.
            context.channel->close();
            result.set_value(std::move(s));
          } catch (...) {
            context.channel->close();
            result.set_exception(std::current_exception());
          }
        });
  } catch (const std::system_error& e) {
    return fail(input_open_failed(
        fmt::format("녹음 스레드를 만들 수 없습니다: {}", e.code().message())));
  }

  std::optional<AppError> error;
  try {
    error = started.get();
  } catch (const std::future_error&) {
    handle.thread_.join();
    return fail(input_open_failed("녹음 스레드가 시작 중에 멈췄습니다"));
  }
  if (error) {
    handle.thread_.join();
    return fail(std::move(*error));
  }
  handle.sender_ = std::move(channel);
  handle.control_ = std::move(control);
  handle.result_ = std::move(summary);
  return handle;
}

void request_pause(const RecorderHandle& handle) {
  handle.control()->pause_requested.exchange(true);
  handle.wake();
}

void request_resume(const RecorderHandle& handle) {
  auto& control = *handle.control();
  control.pause_requested.exchange(false);
  // Set only without a signal, so a plain resume does not reopen a working input.
  if (control.no_signal.load()) control.reopen_now.exchange(true);
  handle.wake();
}

}  // namespace quorvel::session
