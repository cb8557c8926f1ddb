/*
 * Answers five page commands about the calling window, the clipboard and the saved login, over the
 * backends handed in as DesktopServices. Each handler packs its work into a lambda that owns what
 * it needs, sends it to the blocking pool, awaits the task and turns the result into an answer or
 * a rejection with a message. Window changes take one more hop: the pooled work goes through
 * shell::post_to_main to reach the window itself. Registration takes the services as a parameter,
 * so other backends can stand behind the same commands.
 */
#include "commands/desktop_commands.hpp"

#include <fmt/format.h>

#include "desktop/gtk_always_on_top.hpp"
#include "desktop/gtk_clipboard.hpp"
#include "desktop/on_main_thread.hpp"
#include "desktop/saved_login.hpp"
#include "desktop/secret_service_store.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"

namespace quorvel {
namespace {

using Done = tl::expected<void, std::string>;

// The page receives the message alone.
Done message_only(const Status& status) {
  if (!status) return tl::unexpected(status.error().message);
  return {};
}

// The calling window, found by its label on the main thread when the change is made.
std::unique_ptr<desktop::AlwaysOnTop> calling_window_on_top(std::weak_ptr<shell::Application> app,
                                                            std::string label) {
  // The application is held weakly, so an AlwaysOnTop still waiting in the pool does not keep it
  // alive.
  return desktop::make_gtk_always_on_top(
      [app = std::move(app), label = std::move(label)](bool on) -> Done {
        auto running = app.lock();
        // An application that has ended and a label without a window lead to the same error, so
        // the caller needs no separate case.
        shell::Window* window = running ? running->window(label) : nullptr;
        if (!window) return tl::unexpected(fmt::format("window not found: {}", label));
        window->set_always_on_top(on);
        return {};
      },
      shell::post_to_main);
}

nlohmann::ordered_json login_record(const desktop::SavedLogin& login) {
  nlohmann::ordered_json record;
  record["username"] = login.username;
  record["password"] = login.password;
  return record;
}

}  // namespace

DesktopServices system_desktop_services() {
  return DesktopServices{
      desktop::make_secret_service_store(),
      desktop::make_gtk_clipboard(shell::post_to_main),
      [](const CommandRequest& request) -> std::unique_ptr<desktop::AlwaysOnTop> {
        return calling_window_on_top(request.app, request.window_label);
      },
  };
}

void register_desktop_commands(CommandTable& table, DesktopServices services) {
  // The handlers below capture these copies, because they stay in the table after the services
  // parameter is gone.
  auto credentials = services.credentials;
  auto clipboard = services.clipboard;
  auto calling_window = services.calling_window;

  // The blocking parts take what they use by value: they must not lean on the task's frame. Work
  // and task are named locals: g++ 12 destroys some temporaries of a co_await expression twice.
  table.set<OnTopArgs>(
      "window_set_always_on_top",
      [calling_window](CommandRequest request, OnTopArgs args) -> runtime::Task<CommandOutcome> {
        // The wait for the main thread happens on the blocking pool, not on a worker thread.
        std::shared_ptr<desktop::AlwaysOnTop> window = calling_window(request);
        auto work = [window, on = args.on] { return desktop::window_set_always_on_top(*window, on); };
        auto task = request.runtime.blocking(std::move(work));
        auto done = co_await std::move(task);
        // Two layers can fail: the outer result is that of the blocking task, the inner one that
        // of the window change. Only the outer error is combined with the fixed sentence; the
        // inner message goes out as it is.
        if (!done) co_return reject(with_cause("창 설정을 바꾸지 못했습니다.", done.error()));
        if (!*done) co_return reject(done->error());
        co_return answer(nullptr);
      });

  table.set<TextArgs>(
      "clipboard_write_text",
      [clipboard](CommandRequest request, TextArgs args) -> runtime::Task<CommandOutcome> {
        auto work = [clipboard, text = std::move(args.text)] {
          return message_only(desktop::clipboard_write_text(*clipboard, text));
        };
        auto task = run_blocking_desktop(request.runtime, std::move(work));
        auto done = co_await std::move(task);
        if (!done) co_return reject(done.error());
        co_return answer(nullptr);
      });

  table.set<NoArgs>(
      "credential_get",
      [credentials](CommandRequest request, NoArgs) -> runtime::Task<CommandOutcome> {
        auto work = [credentials]() -> tl::expected<std::optional<desktop::SavedLogin>, std::string> {
          auto saved = desktop::credential_get(*credentials);
          if (!saved) return tl::unexpected(saved.error().message);
          return std::move(*saved);
        };
        auto task = run_blocking_desktop(request.runtime, std::move(work));
        auto login = co_await std::move(task);
        if (!login) co_return reject(login.error());
        // No saved login is a normal result and answers null; an error from the store was already
        // rejected above.
        if (!*login) co_return answer(nullptr);
        // The record takes its own copy of the password, so it has to be built before the wipe.
        auto record = login_record(**login);
        desktop::wipe_secret((*login)->password);
        co_return answer(std::move(record));
      });

  table.set<SavedLogin>(
      "credential_set",
      [credentials](CommandRequest request, SavedLogin args) -> runtime::Task<CommandOutcome> {
        auto work = [credentials,
                     login = desktop::SavedLogin{std::move(args.username), std::move(args.password)}]() mutable {
          // The result is kept in a local so that the captured password is wiped whether or not
          // the store succeeded; the mutable on the lambda is what lets the wipe change the
          // capture.
          auto saved = message_only(desktop::credential_set(*credentials, login));
          desktop::wipe_secret(login.password);
          return saved;
        };
        auto task = run_blocking_desktop(request.runtime, std::move(work));
        auto done = co_await std::move(task);
        // Comes before the result is tested, so both the rejection and the answer pass through it.
        desktop::wipe_secret(args.password);
        if (!done) co_return reject(done.error());
        co_return answer(nullptr);
      });

  table.set<NoArgs>(
      "credential_delete",
      [credentials](CommandRequest request, NoArgs) -> runtime::Task<CommandOutcome> {
        auto work = [credentials] { return message_only(desktop::credential_delete(*credentials)); };
        auto task = run_blocking_desktop(request.runtime, std::move(work));
        auto done = co_await std::move(task);
        if (!done) co_return reject(done.error());
        co_return answer(nullptr);
      });
}

}  // namespace quorvel
