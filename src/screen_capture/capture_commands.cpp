/*
 * Puts three capture commands into a command table and turns what the capture code returns into
 * command answers. One command starts a flow and stays suspended until it ends; the other two,
 * called meanwhile by the overlay windows, pass their reports to the CaptureState that the flow
 * waits on.
 */
#include "screen_capture/capture_commands.hpp"

#include "screen_capture/gtk_window_host.hpp"

namespace quorvel::screen_capture {

void register_capture_commands(CommandTable& table, HostFactory host, FlowTimings timings) {
  // Filled in before the lambda below copies `host`: calling an empty std::function would throw.
  if (!host) {
    host = [](const CommandRequest& request) {
      return std::make_shared<GtkWindowHost>(request.app);
    };
  }
  table.set_with_state<CaptureState, NoArgs>(
      "capture_region", "capture",
      [host, timings](CommandRequest request, std::shared_ptr<CaptureState> state,
                      NoArgs) -> runtime::Task<CommandOutcome> {
        auto window_host = host(request);
        auto result = co_await capture_region_flow(state, window_host, request.runtime, timings);
        if (!result) co_return reject(result.error());
        // A flow that ended well but without a picture, as after a cancel, answers null and not an
        // error.
        if (!*result) co_return answer(nullptr);
        co_return answer((*result)->to_json());
      });
  table.set_with_state<CaptureState, NoArgs>(
      "capture_overlay_ready", "capture",
      [](CommandRequest request, std::shared_ptr<CaptureState> state,
         NoArgs) -> runtime::Task<CommandOutcome> {
        auto ready = state->overlay_ready(request.window_label);
        if (!ready) co_return reject(std::string(ready.error()));
        co_return answer(nullptr);
      });
  table.set_with_state<CaptureState, FinishArgs>(
      "capture_overlay_finish", "capture",
      [](CommandRequest request, std::shared_ptr<CaptureState> state,
         FinishArgs args) -> runtime::Task<CommandOutcome> {
        auto finished = state->overlay_finish(request.window_label, args.selection);
        if (!finished) co_return reject(std::string(finished.error()));
        co_return answer(nullptr);
      });
}

}  // namespace quorvel::screen_capture
