/*
 * Plays the microphone for tests: the script picks the outcome of an open, and a successful one
 * starts a thread that sends constant-valued buffers at a fixed pace. Stream and test share a
 * control object, which carries the sink, the delivery switch and the counters. The backend keeps
 * these controls after their streams are gone, so a test can still inspect them.
 */
#include "capture/fake_backend.hpp"

namespace quorvel::capture {

class FakeAudioBackend::Stream final : public InputStream {
 public:
  Stream(FakeStreamSpec spec, FakeStreamControlPtr control,
         std::shared_ptr<std::atomic<int>> live)
      : spec_(std::move(spec)), control_(std::move(control)), live_(std::move(live)) {
    ++*live_;
    thread_ = std::thread([this] { run(); });
  }
  ~Stream() override {
    {
      // Set under the lock, so that run() cannot miss the change between testing the flag and
      // going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Set after the join, so a true closed() means this thread sends nothing more.
    control_->closed_ = true;
    --*live_;
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // Counted from the previous deadline, so time spent in the sink adds no drift: a 20 ms
      // period gives 20, 40, 60 ms after the start. Silent periods advance it too, so resuming
      // brings no burst.
      next += spec_.period;
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
      if (!control_->delivering()) continue;
      // The destructor needs this mutex to set stopping_, so it is not held while the sink runs.
      lock.unlock();
      control_->send(input::Samples{std::vector<float>(
          spec_.frames_per_buffer * spec_.channels, spec_.value)});
      ++control_->delivered_;
      lock.lock();
    }
  }

  FakeStreamSpec spec_;
  FakeStreamControlPtr control_;
  std::shared_ptr<std::atomic<int>> live_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

FakeAudioBackend::FakeAudioBackend(Script script)
    : script_(std::move(script)),
      devices_(std::vector<InputDevice>{}),
      live_counter_(std::make_shared<std::atomic<int>>(0)) {}

FakeAudioBackend::~FakeAudioBackend() = default;

void FakeAudioBackend::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeAudioBackend::set_devices(Result<std::vector<InputDevice>> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

Result<std::vector<InputDevice>> FakeAudioBackend::list_inputs() {
  std::lock_guard lock(mutex_);
  return devices_;
}

Result<OpenedInput> FakeAudioBackend::open_input(const std::optional<std::string>& device_id,
                                                 InputSink sink) {
  Result<FakeStreamSpec> outcome = FakeStreamSpec{};
  {
    std::lock_guard lock(mutex_);
    const int call = static_cast<int>(calls_.size());
    // The script runs under mutex_ and must not call methods that lock it, such as calls(). Failed
    // opens count as well: after one failure the next call is number 1.
    if (script_) outcome = script_(device_id, call);
    calls_.push_back({device_id, outcome.has_value()});
  }
  changed_.notify_all();
  if (!outcome) return tl::unexpected(outcome.error());

  auto control = std::make_shared<FakeStreamControl>(std::move(sink));
  control->set_delivering(outcome->delivering);
  OpenedInput opened;
  opened.name = outcome->name;
  opened.sample_rate = outcome->sample_rate;
  opened.channels = outcome->channels;
  opened.stream = std::make_unique<Stream>(*outcome, control, live_counter_);
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(std::move(control));
  }
  changed_.notify_all();
  return opened;
}

std::vector<FakeOpenCall> FakeAudioBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeStreamControlPtr> FakeAudioBackend::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

FakeStreamControlPtr FakeAudioBackend::last_stream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

bool FakeAudioBackend::wait_for_streams(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts streams ever opened, closed ones included.
  return changed_.wait_for(lock, timeout, [&] { return streams_.size() >= n; });
}

}  // namespace quorvel::capture
