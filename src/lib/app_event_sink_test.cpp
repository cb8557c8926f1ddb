/*
 * Drives the sink through a successful send, a failed delivery and a vanished application, using a
 * fake emitter and a capturing log; the log lines accumulate from step to step.
 */
#include "lib/app_event_sink.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace quorvel {
namespace {

class FakeEmitter final : public shell::EventEmitter {
 public:
  std::optional<std::string> emit_to_all(std::string_view name, std::string payload,
                                         FailureHandler on_failure) override {
    sent.emplace_back(name, payload);
    // Reports the failure inside the call, before the name check, so one call can both run the
    // handler and return a refusal.
    if (fail_delivery) on_failure("page gone");
    if (!shell::is_valid_event_name(name)) return "bad name";
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> sent;
  bool fail_delivery = false;
};

class CapturingSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override { lines.emplace_back(r.message); }
  void flush() override {}
  std::vector<std::string> lines;
};

TEST(AppEventSink, SendsNameAndPayloadAndWarnsOnFailedDelivery) {
  CapturingSink logs;
  log::set_sink(&logs);
  auto app = std::make_shared<FakeEmitter>();
  AppEventSink sink(app);

  sink.emit(events::Level{0.5f, NAN});
  ASSERT_EQ(app->sent.size(), 1u);
  EXPECT_EQ(app->sent[0].first, "audio://level");
  // NaN has no JSON form, so peak becomes null.
  EXPECT_EQ(app->sent[0].second, R"({"peak":null,"rms":0.5})");
  EXPECT_TRUE(logs.lines.empty());

  app->fail_delivery = true;
  sink.emit(events::LiveConnection{false});
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0], "이벤트를 보내지 못했습니다 (live://connection): page gone");

  // Drops the last strong reference, so the sink's lock() yields null.
  app.reset();
  sink.emit(events::LiveConnection{true});  // no application: reaches nobody, logs nothing
  EXPECT_EQ(logs.lines.size(), 1u);
  // The registered sink is a local of this test, so it is unregistered before it is destroyed.
  log::set_sink(nullptr);
}

}  // namespace
}  // namespace quorvel
