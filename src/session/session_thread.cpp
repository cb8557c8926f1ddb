/*
 * Runs one capture session from opening the device to the summary. A Session opens the input and
 * the file, reports the start, then turns in loop(): each turn settles the pause state, takes at
 * most one message, checks the input and runs the timers. Samples go from the channel through the
 * framer. Input faults become pending_fault_ and lead to a reopen, while file or pipeline failures
 * become fatal_ and end the loop. finish() must come last, since it drains the channel and
 * completes the file.
 */
#include "session/session_thread.hpp"

#include <unistd.h>

#include <chrono>

#include "audio/framer.hpp"
#include "capture/input_error.hpp"
#include "audio/wav.hpp"
#include "log/log.hpp"

namespace quorvel::session {
namespace {

using Clock = std::chrono::steady_clock;
using capture::input::Error;
using capture::input::Samples;
using capture::input::Wake;

constexpr auto kReceiveWait = std::chrono::milliseconds(50);
constexpr double kRate = 16000.0;

// Durations never go negative.
Duration since(Clock::time_point earlier, Clock::time_point later) {
  return later > earlier ? later - earlier : Duration::zero();
}

AppError no_sound_error() {
  return AppError{ErrorCode::device_lost,
                  "마이크에서 소리가 들어오지 않습니다. 마이크 연결을 확인해 주세요. 소리가 "
                  "들어오면 이어서 녹음합니다."};
}

// Holds references into the SessionContext, which must outlive it, and the sink as a raw pointer
// that config_.chunk_sink keeps alive.
class Session {
 public:
  explicit Session(SessionContext& context)
      : config_(context.config),
        backend_(*context.backend),
        events_(*context.events),
        control_(*context.control),
        channel_(context.channel),
        sink_(context.config.chunk_sink.get()) {}

  SessionSummary run(StartReport& report) {
    if (auto start_error = start()) {
      report.set_value(*start_error);
      SessionSummary summary;
      summary.error = std::move(*start_error);
      return summary;
    }
    report.set_value(std::nullopt);

    const auto now = Clock::now();
    opened_at_ = last_data_at_ = last_flush_at_ = last_state_at_ = last_reopen_at_ = now;
    if (config_.emit_state) emit_state(RecordingPhase::recording);
    // A stop requested during the start skips the loop, but finish() still processes what is
    // queued and completes the file.
    if (!control_.stop_flag.load()) loop();
    return finish();
  }

 private:
  // Start steps 1-5. An error is the start report; nothing of the session is left then.
  std::optional<AppError> start() {
    // The device is opened first, so a failed open leaves the file path untouched. Buffers that
    // arrive from now on wait in the channel until the loop reads them.
    auto opened = backend_.open_input(config_.device_id, InputForwarder(channel_, generation_));
    if (!opened) return opened.error();
    std::optional<audio::WavWriter> wav;
    if (config_.file_path) {
      auto created = audio::write_wav_header(*config_.file_path);
      if (!created) return io_error("녹음 파일을 만들 수 없습니다.", created.error().message());
      wav = std::move(*created);
    }
    framer_.emplace(std::move(wav));
    auto stage = audio::build_input_stage(opened->sample_rate, opened->channels);
    if (!stage) {
      framer_.reset();  // closes the file before it is deleted
      if (config_.file_path) ::unlink(config_.file_path->c_str());
      return stage.error();
    }
    framer_->install_stage(std::move(*stage));
    log::info(log::kSession, "입력 장치 열림: {} ({}Hz, {}채널)", opened->name,
              opened->sample_rate, opened->channels);
    stream_ = std::move(opened->stream);
    return std::nullopt;
  }

  void loop() {
    for (;;) {
      // The pause state is settled before the receive, so the message is handled under it. A
      // handled fault skips the timers for that turn, and the stop flag is read last, after any
      // message already taken.
      if (!apply_pause()) return;
      auto message = channel_->receive_until(Clock::now() + kReceiveWait);
      if (message && !handle(std::move(*message))) return;
      const auto now = Clock::now();
      const bool handled_fault = watch_input(now);
      if (!handled_fault && !run_timers(now)) return;
      if (control_.stop_flag.load()) return;
    }
  }

  // Turn step 1. False when a failed flush ended the session.
  bool apply_pause() {
    // Two causes share one paused state, so clearing the request during no-signal changes nothing
    // until sound returns.
    const bool wanted = control_.pause_requested.load() || no_signal_;
    if (wanted == paused_) return true;
    control_.paused.exchange(wanted);
    if (wanted) {
      framer_->flush(sink_);
      if (sink_) sink_->on_pause();
      if (auto& wav = framer_->wav()) {
        if (const std::error_code ec = wav->flush()) {
          fatal_ = io_error("녹음 파일에 쓸 수 없습니다.", ec.message());
          paused_ = true;
          return false;
        }
      }
      if (config_.emit_state) emit_state(RecordingPhase::paused);
    } else {
      if (sink_) sink_->on_resume();
      if (config_.emit_state) emit_state(RecordingPhase::recording);
    }
    paused_ = wanted;
    last_state_at_ = Clock::now();
    return true;
  }

  // Turn step 3. False when the session must end (a fatal error).
  bool handle(InputMessage message) {
    if (std::holds_alternative<Wake>(message.event)) return true;
    // Messages from a stream replaced by reopen_input are dropped: after two calls generation_ is
    // 2, and those tagged 0 or 1 are ignored.
    if (message.generation != generation_) return true;
    if (auto* error = std::get_if<Error>(&message.event)) {
      // Only noted here; watch_input acts on it later in the same turn.
      pending_fault_ = std::move(error->error);
      return true;
    }
    auto& samples = std::get<Samples>(message.event).samples;
    last_data_at_ = Clock::now();
    if (!data_seen_) {
      log::info(log::kSession, "소리가 들어오기 시작함: 장치를 연 지 {}ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    since(opened_at_, last_data_at_))
                    .count());
    }
    if (no_signal_) control_.no_signal.exchange(false);
    // The buffer that ends a no-signal episode is still processed as paused.
    if (auto pushed = process(samples, !paused_); !pushed) {
      fatal_ = std::move(pushed.error());
      return false;
    }
    control_.samples_written.exchange(framer_->samples_total());
    data_seen_ = true;
    // Lets apply_pause resume on the next turn, unless a pause is still requested.
    no_signal_ = false;
    return true;
  }

  Status process(const std::vector<float>& samples, bool write) {
    return framer_->push_input(samples, write, events_, sink_);
  }

  // Turn step 4. True when it handled a pending fault (the timers are skipped then).
  bool watch_input(Clock::time_point now) {
    // A stream that falls silent after delivering data is treated as lost; one that has never
    // delivered gets more time. With the defaults, exactly 3 s of silence after data is still
    // accepted and anything longer replaces the stream, while a new stream without data is
    // reported after 3 s but kept until 10 s have passed.
    const auto& t = config_.timings;
    if (stream_ && !pending_fault_) {
      if (data_seen_) {
        if (since(last_data_at_, now) <= t.no_sound_after) return false;
        log::error(log::kSession, "입력 장치에서 소리가 오지 않습니다");
        pending_fault_ = capture::device_lost_error();
      } else {
        const Duration e = since(opened_at_, now);
        if (!no_signal_ && e > t.no_sound_after) {
          log::error(log::kSession, "장치를 열었지만 소리가 오지 않습니다");
          control_.no_signal.exchange(true);
          emit_session_error(events_, no_sound_error());
          no_signal_ = true;
        }
        if (e <= t.dead_input_after) return false;
        // With no pending fault, dropping the stream leads to the retry branch below. As
        // last_reopen_at_ is now, the first retry comes 1.5 s later by default, or at once if
        // reopen_now is set.
        stream_.reset();
        last_reopen_at_ = now;
      }
    }
    if (pending_fault_ && stream_) {
      stream_.reset();
      bool repaired = false;
      // At most one immediate reopen per reopen_interval, so a device that fails right after
      // opening cannot cause a tight loop. With 1.5 s, a fault 1 s after the last immediate
      // attempt goes straight to no-signal, and the retry branch tries again 1.5 s later.
      if (!last_immediate_reopen_at_ || since(*last_immediate_reopen_at_, now) >= t.reopen_interval) {
        last_immediate_reopen_at_ = now;
        if (reopen_input()) {
          log::warn(log::kSession, "입력이 끊겨 다시 열었습니다: {}", pending_fault_->message);
          // The new stream is judged from its own opening and gets the full no_sound_after again;
          // no_signal_ stays as it is until data arrives.
          opened_at_ = Clock::now();
          data_seen_ = false;
          repaired = true;
        }
      }
      if (!repaired) {
        // One error event per episode: further faults while no_signal_ is set send none.
        if (!no_signal_) {
          control_.no_signal.exchange(true);
          no_signal_ = true;
          emit_session_error(events_, *pending_fault_);
        }
        last_reopen_at_ = now;
      }
      pending_fault_.reset();
      return true;
    }
    pending_fault_.reset();
    if (!stream_) {
      const bool asked = control_.reopen_now.exchange(false);
      if (asked || since(last_reopen_at_, now) >= t.reopen_interval) {
        const bool reopened = reopen_input();
        // Set after a failure too, so that timed attempts stay spaced by the interval.
        last_reopen_at_ = now;
        if (reopened) {
          opened_at_ = Clock::now();
          data_seen_ = false;
        }
      }
    }
    return false;
  }

  // Every attempt takes a new generation; buffers of older streams are then dropped.
  bool reopen_input() {
    ++generation_;
    std::vector<std::optional<std::string>> candidates;
    if (config_.device_id) candidates.push_back(config_.device_id);
    candidates.push_back(std::nullopt);
    for (const auto& candidate : candidates) {
      auto opened = backend_.open_input(candidate, InputForwarder(channel_, generation_));
      if (!opened) continue;
      auto stage = audio::build_input_stage(opened->sample_rate, opened->channels);
      if (!stage) continue;
      // The new device may differ in rate or channel count. Its buffers are read by this same
      // thread, so none is processed before the stage is in place.
      framer_->install_stage(std::move(*stage));
      log::info(log::kSession, "입력 장치 다시 열림: {}", opened->name);
      stream_ = std::move(opened->stream);
      return true;
    }
    return false;
  }

  // Turn step 5. False when a failed flush ended the session.
  bool run_timers(Clock::time_point now) {
    const auto& t = config_.timings;
    if (since(last_flush_at_, now) >= t.flush_interval) {
      last_flush_at_ = now;
      if (auto& wav = framer_->wav()) {
        if (const std::error_code ec = wav->flush()) {
          fatal_ = io_error("녹음 파일에 쓸 수 없습니다. 저장 공간을 확인해 주세요.", ec.message());
          return false;
        }
      }
    }
    if (since(last_state_at_, now) >= t.status_interval) {
      if (config_.emit_state) emit_state(paused_ ? RecordingPhase::paused : RecordingPhase::recording);
      last_state_at_ = now;
    }
    return true;
  }

  SessionSummary finish() {
    // Ends the input before the drain, so that the queue can run empty.
    stream_.reset();
    // Audio still queued during a pause or after a fatal error is left out.
    if (!fatal_ && !paused_) {
      while (auto message = channel_->try_receive()) {
        auto* samples = std::get_if<Samples>(&message->event);
        if (!samples || message->generation != generation_) continue;
        if (auto pushed = process(samples->samples, true); !pushed) {
          fatal_ = std::move(pushed.error());
          break;
        }
      }
      if (!fatal_) {
        if (auto tail = framer_->push_resampler_tail(events_, sink_); !tail) fatal_ = tail.error();
      }
    }
    framer_->flush(sink_);
    if (sink_) sink_->on_finish();
    if (fatal_) {
      log::error(log::kSession, "녹음이 오류로 끝났습니다: {}", fatal_->message);
      emit_session_error(events_, *fatal_);
    }
    const std::uint64_t samples = framer_->samples_total();
    control_.samples_written.exchange(samples);
    control_.paused.exchange(true);
    SessionSummary summary;
    summary.file_path = config_.file_path;
    summary.samples = samples;
    // For example, 24000 samples give 24000 / 16000 = 1.5 s.
    summary.duration_sec = static_cast<double>(samples) / kRate;
    if (config_.emit_state) {
      events_.emit(events::RecordingState{RecordingPhase::stopped, summary.duration_sec});
    }
    // The stopped state has already been sent, so a failure here shows only in the log and the
    // summary, and there only if no earlier error is held.
    if (auto& wav = framer_->wav()) {
      if (const std::error_code ec = audio::finalize_wav_header(*wav)) {
        const std::string text = ec.message();
        log::error(log::kSession, "녹음 파일을 끝맺지 못했습니다: {}", text);
        if (!fatal_) fatal_ = io_error("녹음 파일을 끝맺지 못했습니다.", text);
      }
    }
    summary.error = fatal_;
    return summary;
  }

  void emit_state(RecordingPhase phase) {
    events_.emit(events::RecordingState{
        phase, static_cast<double>(framer_->samples_total()) / kRate});
  }

  SessionConfig& config_;
  capture::AudioBackend& backend_;
  EventSink& events_;
  SessionControl& control_;
  SessionChannelPtr channel_;
  audio::ChunkSink* sink_;

  std::optional<audio::Framer> framer_;
  std::unique_ptr<capture::InputStream> stream_;
  std::uint64_t generation_ = 0;
  bool paused_ = false;
  bool no_signal_ = false;
  bool data_seen_ = false;
  std::optional<AppError> pending_fault_;
  std::optional<AppError> fatal_;
  Clock::time_point opened_at_, last_data_at_, last_flush_at_, last_state_at_, last_reopen_at_;
  std::optional<Clock::time_point> last_immediate_reopen_at_;
};

}  // namespace

SessionSummary session_thread_main(SessionContext& context, StartReport& report) {
  Session session(context);
  return session.run(report);
}

void emit_session_error(EventSink& events, const AppError& error) {
  events.emit(events::RecordingError{std::string(wire_name(error.code)), error.message});
}

}  // namespace quorvel::session
