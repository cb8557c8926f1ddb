#pragma once
// AppEventSink: the one EventSink of the program. It turns each AppEvent into its name and JSON
// payload on the calling thread and hands both to the shell, which delivers them to every page
// that listens, in order. emit never waits: the exit path joins the capture thread on the main
// thread while that thread may still emit. Any thread, also concurrently.

#include <memory>

#include "events/app_event.hpp"
#include "shell/command_call.hpp"

namespace quorvel {

class AppEventSink final : public EventSink {
 public:
  // Holds the application weakly: once it is gone, events reach nobody.
  explicit AppEventSink(std::weak_ptr<shell::EventEmitter> app);

  // A refused name or a failed delivery is logged as a warning (target quorvel_lib) and the event
  // dropped; no page open is no failure.
  void emit(AppEvent event) override;

 private:
  std::weak_ptr<shell::EventEmitter> app_;
};

}  // namespace quorvel
