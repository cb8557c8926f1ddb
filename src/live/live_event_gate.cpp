/*
 * Stamps each sink with the number its recording drew from the gate and compares it with the
 * gate's current number at every emit, so raising that number silences all earlier sinks at once.
 */
#include "live/live_event_gate.hpp"

namespace quorvel::live {

class LiveEventGate::GatedSink final : public EventSink {
 public:
  GatedSink(std::shared_ptr<LiveEventGate> gate, std::uint64_t generation, EventSinkPtr page)
      : gate_(std::move(gate)), generation_(generation), page_(std::move(page)) {}

  void emit(AppEvent event) override {
    // EventSink::emit never blocks on the page, so holding the gate across it is short.
    std::lock_guard lock(gate_->mutex_);
    if (gate_->current_ != generation_) return;
    page_->emit(std::move(event));
  }

 private:
  // Keeps the gate and its mutex alive for as long as a stream still holds this sink.
  std::shared_ptr<LiveEventGate> gate_;
  std::uint64_t generation_;
  EventSinkPtr page_;
};

EventSinkPtr LiveEventGate::next_recording(EventSinkPtr page) {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = ++current_;
  }
  return std::make_shared<GatedSink>(shared_from_this(), generation, std::move(page));
}

}  // namespace quorvel::live
