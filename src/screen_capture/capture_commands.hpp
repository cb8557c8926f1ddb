#pragma once
// The three screen-capture commands, registered with the dispatcher's table. They receive the
// CaptureState as "capture"; the overlay commands name their overlay by the calling window's
// label, never by an argument.

#include <functional>
#include <memory>

#include "lib/dispatcher.hpp"
#include "screen_capture/capture_flow.hpp"

namespace quorvel::screen_capture {

// The window host of one call; production uses the shell's windows (GtkWindowHost).
using HostFactory = std::function<std::shared_ptr<WindowHost>(const CommandRequest&)>;

void register_capture_commands(CommandTable& table, HostFactory host = {},
                               FlowTimings timings = {});

}  // namespace quorvel::screen_capture
