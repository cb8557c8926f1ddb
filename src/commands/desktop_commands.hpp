#pragma once
// The page's desktop commands and their registration with the dispatcher:
//   read_file_bytes           FileArgs   -> the file's bytes       (blocking pool, file form)
//   window_set_always_on_top  OnTopArgs  -> null                   (the calling window)
//   clipboard_write_text      TextArgs   -> null                   (blocking pool, desktop form)
//   credential_get            none       -> SavedLogin or null     (blocking pool, desktop form)
//   credential_set            SavedLogin -> null                   (blocking pool, desktop form)
//   credential_delete         none       -> null                   (blocking pool, desktop form)

#include <functional>
#include <memory>

#include "commands/read_file.hpp"
#include "desktop/always_on_top.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/credential_store.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run_blocking.hpp"

namespace quorvel {

struct DesktopServices {
  // Both are called on the blocking pool.
  std::shared_ptr<desktop::CredentialStore> credentials;
  std::shared_ptr<desktop::Clipboard> clipboard;
  // The always-on-top of the window whose page made the call; set_always_on_top is called on
  // the blocking pool.
  std::function<std::unique_ptr<desktop::AlwaysOnTop>(const CommandRequest&)> calling_window;
};

// The running desktop's services: the Secret Service, GTK's clipboard and the application's
// windows, the last two reached through shell::post_to_main.
DesktopServices system_desktop_services();

// Registers the five commands other than read_file_bytes.
void register_desktop_commands(CommandTable& table, DesktopServices services);

// Registers read_file_bytes on the managed state `recorder` of type State, whose `data_dir` is
// the application data folder.
template <class State>
void register_read_file_bytes(CommandTable& table) {
  table.set_with_state<State, FileArgs>(
      "read_file_bytes", "recorder",
      [](CommandRequest request, std::shared_ptr<State> recorder,
         FileArgs args) -> runtime::Task<CommandOutcome> {
        // Named locals: g++ 12 destroys some temporaries of a co_await expression twice.
        auto work = [data_dir = recorder->data_dir, path = std::move(args.file_path)] {
          return read_file_bytes(data_dir, path);
        };
        auto task = run_blocking(request.runtime, std::move(work));
        auto bytes = co_await std::move(task);
        if (!bytes) co_return reject(bytes.error());
        co_return answer_bytes(std::move(*bytes));
      });
}

}  // namespace quorvel
