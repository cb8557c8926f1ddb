#include "capture/pulse_backend.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstring>

#include "audio/resample.hpp"
#include "capture/device_id.hpp"
#include "capture/sample_format.hpp"
#include "log/log.hpp"

namespace quorvel::capture {
namespace {

constexpr const char* kClientName = "Quorvel";
constexpr pa_usec_t kFragmentUsec = 20'000;

AudioLayerError pulse_error(int code) {
  return AudioLayerError::with_text(pulse_error_kind(code), pa_strerror(code));
}

// The sample type as delivered, and what to ask the server for: formats without a converter of
// their own are requested as float and converted by the server.
struct StreamFormat {
  pa_sample_format_t request;
  SampleFormat format;
};

StreamFormat stream_format(pa_sample_format_t native) {
  switch (native) {
    case PA_SAMPLE_U8: return {PA_SAMPLE_U8, SampleFormat::u8};
    case PA_SAMPLE_S16NE: return {PA_SAMPLE_S16NE, SampleFormat::i16};
    case PA_SAMPLE_S24_32NE: return {PA_SAMPLE_S24_32NE, SampleFormat::i24};
    case PA_SAMPLE_S32NE: return {PA_SAMPLE_S32NE, SampleFormat::i32};
    default: return {PA_SAMPLE_FLOAT32NE, SampleFormat::f32};
  }
}

struct SourceEntry {
  std::string name;
  std::string description;
  bool has_description = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// One connection to the sound server with its own event-loop thread. Everything that touches
// the context runs with the loop locked; callbacks run on the loop's thread and only signal.
// Every wait for the server ends after the wait limit: a server that hangs (stopped, or stuck)
// must not hold the capture thread, and with it every recorder command, for good.
class Connection {
 public:
  explicit Connection(std::chrono::milliseconds wait_limit) : wait_limit_(wait_limit) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);  // joins the loop's thread: no callback runs after this
    pa_threaded_mainloop_free(loop_);
  }

  // Connects without starting a server; fails fast when none runs.
  Status connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return tl::unexpected(map_input_error(pulse_error(PA_ERR_INTERNAL)));
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (!context_) return tl::unexpected(map_input_error(pulse_error(PA_ERR_INTERNAL)));
    pa_context_set_state_callback(context_, &Connection::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail_with(pa_context_errno(context_));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return fail_with(PA_ERR_INTERNAL);
    Lock lock(loop_);
    Deadline deadline(*this);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) return fail_with(pa_context_errno(context_));
      if (deadline.expired()) return fail_with(PA_ERR_TIMEOUT);
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // Ends a wait on the loop (its lock held) when the wait limit has passed since it was made.
  class Deadline {
   public:
    explicit Deadline(Connection& c) : connection_(c) {
      const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(c.wait_limit_);
      event_ = pa_context_rttime_new(c.context_,
                                     pa_rtclock_now() + static_cast<pa_usec_t>(usec.count()),
                                     &Deadline::on_expired, this);
    }
    ~Deadline() {
      if (event_) pa_threaded_mainloop_get_api(connection_.loop_)->time_free(event_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    // Without a timer (out of memory) the wait ends at once rather than possibly never.
    bool expired() const { return expired_ || !event_; }

   private:
    static void on_expired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
      auto* self = static_cast<Deadline*>(p);
      self->expired_ = true;
      pa_threaded_mainloop_signal(self->connection_.loop_, 0);
    }
    Connection& connection_;
    pa_time_event* event_ = nullptr;
    bool expired_ = false;
  };

  const AudioLayerError& last_error() const { return last_error_; }

  // The default source's name, if the server names one.
  std::optional<std::string> default_source() {
    struct Out {
      pa_threaded_mainloop* loop;
      std::optional<std::string> name;
    } out{loop_, std::nullopt};
    Lock lock(loop_);
    run(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* p) {
          auto* o = static_cast<Out*>(p);
          if (info && info->default_source_name) o->name = info->default_source_name;
          pa_threaded_mainloop_signal(o->loop, 0);
        },
        &out));
    return out.name;
  }

  // The capture sources in the server's order, monitors left out.
  tl::expected<std::vector<SourceEntry>, AudioLayerError> sources() {
    struct Out {
      pa_threaded_mainloop* loop;
      std::vector<SourceEntry> entries;
      bool failed = false;
    } out{loop_, {}};
    Lock lock(loop_);
    const int ran = run(pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int eol, void* p) {
          auto* o = static_cast<Out*>(p);
          if (eol < 0) o->failed = true;
          if (eol != 0 || !info) {
            pa_threaded_mainloop_signal(o->loop, 0);
            return;
          }
          if (info->monitor_of_sink != PA_INVALID_INDEX || !info->name) return;
          SourceEntry e;
          e.name = info->name;
          e.has_description = info->description != nullptr;
          if (info->description) e.description = info->description;
          e.spec = info->sample_spec;
          e.map = info->channel_map;
          o->entries.push_back(std::move(e));
        },
        &out));
    if (ran != PA_OK) return tl::unexpected(pulse_error(ran));
    if (out.failed) return tl::unexpected(pulse_error(pa_context_errno(context_)));
    return std::move(out.entries);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  static void on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
  }

  tl::unexpected<AppError> fail_with(int code) {
    last_error_ = pulse_error(code);
    return tl::unexpected(map_input_error(last_error_));
  }

  // Waits, with the loop locked, until the operation is done: PA_OK, else the error code (the
  // operation could not start, or the server did not answer in time and it was cancelled, so its
  // callback never runs).
  int run(pa_operation* op) {
    if (!op) return pa_context_errno(context_);
    Deadline deadline(*this);
    int result = PA_OK;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (deadline.expired()) {
        pa_operation_cancel(op);
        result = PA_ERR_TIMEOUT;
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(op);
    return result;
  }

  std::chrono::milliseconds wait_limit_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  AudioLayerError last_error_ = AudioLayerError::of_kind(AudioErrorKind::other);
};

// A running record stream with its own connection. Destruction disconnects the stream, then
// stops the connection's thread; the sink is released only after that.
class PulseStream final : public InputStream {
 public:
  PulseStream(std::unique_ptr<Connection> connection, InputSink sink, SampleFormat format)
      : connection_(std::move(connection)), sink_(std::move(sink)), format_(format) {}

  ~PulseStream() override {
    {
      Connection::Lock lock(connection_->loop());
      if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
      pa_context_set_state_callback(connection_->context(), nullptr, nullptr);
    }
    connection_.reset();
  }

  // Connects the stream to the source and waits until it runs, fails or the wait limit passes.
  Status start(const SourceEntry& source, const StreamFormat& format, std::uint32_t rate) {
    Connection::Lock lock(connection_->loop());
    pa_sample_spec spec = source.spec;
    spec.format = format.request;
    spec.rate = rate;
    const pa_channel_map* map = pa_channel_map_valid(&source.map) &&
                                        source.map.channels == spec.channels
                                    ? &source.map
                                    : nullptr;
    stream_ = pa_stream_new(connection_->context(), "녹음", &spec, map);
    if (!stream_) return fail_with(pa_context_errno(connection_->context()));
    pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
    pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);

    // The server's default fragment is about 2 s, which delivers in bursts; ask for ~20 ms.
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // DONT_MOVE: a source that goes away fails the stream instead of silently moving the
    // recording to another device.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.name.c_str(), &attr, flags) < 0) {
      return fail_with(pa_context_errno(connection_->context()));
    }
    Connection::Deadline deadline(*connection_);
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return fail_with(pa_context_errno(connection_->context()));
      if (deadline.expired()) return fail_with(PA_ERR_TIMEOUT);
      pa_threaded_mainloop_wait(connection_->loop());
    }
    running_ = true;
    pa_context_set_state_callback(connection_->context(), &PulseStream::on_context_state, this);
    return {};
  }

 private:
  tl::unexpected<AppError> fail_with(int code) {
    return tl::unexpected(map_input_error(pulse_error(code)));
  }

  // Reports a failure of the running stream once; the connection and the stream often fail
  // together.
  void report_failure(int code) {
    if (!running_ || failed_) return;
    failed_ = true;
    report_input_error(sink_, pulse_error(code));
  }

  static void on_stream_state(pa_stream* s, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    try {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
        int code = pa_context_errno(pa_stream_get_context(s));
        self->report_failure(code == PA_OK ? PA_ERR_KILLED : code);
      }
    } catch (...) {
      // Nothing may escape into the sound server's thread.
    }
  }

  static void on_context_state(pa_context* c, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    try {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
        const int code = pa_context_errno(c);
        self->report_failure(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
      }
    } catch (...) {
      // Nothing may escape into the sound server's thread.
    }
  }

  static void on_read(pa_stream* s, std::size_t, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data == nullptr) carries no sound and is dropped without forwarding.
      if (data) {
        try {
          input_sample_callback(self->sink_, self->format_,
                                {static_cast<const std::byte*>(data), bytes});
        } catch (...) {
          // Out of memory: this buffer is lost; nothing may escape into the server's thread.
        }
      }
      pa_stream_drop(s);
    }
  }

  static void on_overflow(pa_stream*, void* p) {
    try {
      report_input_error(static_cast<PulseStream*>(p)->sink_,
                         AudioLayerError::of_kind(AudioErrorKind::xrun));
    } catch (...) {
    }
  }

  static void on_moved(pa_stream*, void* p) {
    try {
      report_input_error(static_cast<PulseStream*>(p)->sink_,
                         AudioLayerError::of_kind(AudioErrorKind::route_changed));
    } catch (...) {
    }
  }

  std::unique_ptr<Connection> connection_;
  InputSink sink_;
  SampleFormat format_;
  pa_stream* stream_ = nullptr;
  bool running_ = false;  // the loop's lock guards these two
  bool failed_ = false;
};

}  // namespace

AudioErrorKind pulse_error_kind(int pa_error) {
  switch (pa_error) {
    case PA_ERR_ACCESS: return AudioErrorKind::permission_denied;
    case PA_ERR_BUSY: return AudioErrorKind::device_busy;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED: return AudioErrorKind::device_not_available;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_TIMEOUT: return AudioErrorKind::host_unavailable;
    case PA_ERR_INVALID: return AudioErrorKind::invalid_input;
    case PA_ERR_NOTSUPPORTED: return AudioErrorKind::operation_unsupported;
    case PA_ERR_TOOLARGE: return AudioErrorKind::resource_limit;
    default: return AudioErrorKind::other;
  }
}

std::uint32_t stream_rate(std::uint32_t native_rate) {
  return audio::Resampler::follows_in_real_time(native_rate) ? native_rate : kFallbackRate;
}

Result<std::vector<InputDevice>> SystemAudioBackend::list_inputs() {
  Connection connection(wait_limit_);
  if (auto connected = connection.connect(); !connected) {
    return tl::unexpected(map_list_error(connection.last_error()));
  }
  const std::optional<std::string> default_name = connection.default_source();
  auto sources = connection.sources();
  if (!sources) return tl::unexpected(map_list_error(sources.error()));
  std::vector<InputDevice> devices;
  for (const SourceEntry& s : *sources) {
    InputDevice d;
    d.id = device_identifier(kHostId, s.name);
    d.name = s.has_description ? s.description : d.id;
    d.is_default = default_name && *default_name == s.name;
    devices.push_back(std::move(d));
  }
  return devices;
}

Result<OpenedInput> SystemAudioBackend::open_input(const std::optional<std::string>& device_id,
                                                   InputSink sink) {
  auto choice = parse_device_id(device_id, kHostId);
  if (!choice) return tl::unexpected(choice.error());
  const bool wants_default = !choice->endpoint;
  // A failure to reach the server or list its sources is told as "no microphone" for the
  // default device and "not found" for a chosen one; the server's own error is dropped, unless
  // the server refused this client, which no other device would mend.
  const AppError not_found = wants_default ? no_microphone_error() : device_not_found_error();
  auto unreachable = [&](const AudioLayerError& e) {
    const bool refused = e.kind == AudioErrorKind::permission_denied || is_access_denied(e);
    return tl::unexpected(refused ? permission_denied_error() : not_found);
  };

  auto connection = std::make_unique<Connection>(wait_limit_);
  if (!connection->connect()) return unreachable(connection->last_error());
  const std::optional<std::string> wanted =
      wants_default ? connection->default_source() : choice->endpoint;
  auto sources = connection->sources();
  if (!sources) return unreachable(sources.error());
  if (!wanted) return tl::unexpected(not_found);
  const SourceEntry* source = nullptr;
  for (const SourceEntry& s : *sources) {
    if (s.name == *wanted) {
      source = &s;
      break;
    }
  }
  // A monitor as the default would record the speakers: it is not in the list, so no microphone.
  if (!source) return tl::unexpected(not_found);

  const StreamFormat format = stream_format(source->spec.format);
  const SourceEntry chosen = *source;
  const std::uint32_t rate = stream_rate(chosen.spec.rate);
  auto stream = std::make_unique<PulseStream>(std::move(connection), std::move(sink), format.format);
  if (auto started = stream->start(chosen, format, rate); !started) {
    return tl::unexpected(started.error());
  }
  OpenedInput opened;
  opened.name = chosen.has_description ? chosen.description : std::string();
  opened.sample_rate = rate;
  opened.channels = chosen.spec.channels;
  opened.stream = std::move(stream);
  return opened;
}

}  // namespace quorvel::capture
