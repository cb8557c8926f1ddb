/*
 * Connects the page's update and restart commands to the updater. Check and install each run on a
 * detached thread and meet only in one shared Found: a check stores the release there, and an
 * install copies it out. An install therefore needs an earlier check that found something.
 */
#include "app/update_commands.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "log/log.hpp"

namespace quorvel::app {
namespace {

// The release found by the last successful check, which the install command installs.
struct Found {
  std::mutex mutex;
  std::optional<update::AvailableUpdate> update;  // guarded by mutex
};

// Runs `work` on a short-lived thread of its own and answers the call with what it gives.
void answer_off_main(shell::CommandCall& call,
                     std::function<tl::expected<std::string, std::string>()> work) {
  // The responder moves into the thread because the handler returns before the answer exists.
  // Nobody joins the thread, so `work` must own what it uses; both callers capture shared pointers
  // by value.
  std::thread([responder = std::move(call.responder), work = std::move(work)]() mutable {
    auto answer = work();
    if (answer) {
      responder->resolve_json(std::move(*answer));
    } else {
      responder->reject(std::move(answer.error()));
    }
  }).detach();
}

}  // namespace

void register_update_commands(shell::Application& app, std::shared_ptr<update::Updater> updater,
                              std::function<void()> restart) {
  auto found = std::make_shared<Found>();
  app.register_command("updater.check", [updater, found](shell::CommandCall& call) {
    answer_off_main(call, [updater, found]() -> tl::expected<std::string, std::string> {
      auto checked = updater->check();
      if (!checked) {
        log::warn(log::kLib, "업데이트를 확인하지 못했습니다: {}", checked.error());
        return tl::unexpected(checked.error());
      }
      // Locked only after the check has returned, so a slow check never holds up an install that
      // is reading the find.
      std::lock_guard lock(found->mutex);
      // Two levels: the outer result tells whether the check worked, the inner one whether it
      // found a release.
      if (!*checked) return std::string("null");
      found->update = **checked;
      return nlohmann::json{{"version", found->update->release.version.to_string()},
                            {"current_version", found->update->current.to_string()}}
          .dump();
    });
    return true;
  });
  app.register_command("updater.download_and_install", [updater, found](shell::CommandCall& call) {
    answer_off_main(call, [updater, found]() -> tl::expected<std::string, std::string> {
      std::optional<update::AvailableUpdate> update;
      {
        // Copied out so that the lock is free during the download, and a check finishing meanwhile
        // cannot change the release being installed.
        std::lock_guard lock(found->mutex);
        update = found->update;
      }
      if (!update) return tl::unexpected(std::string("no update has been found"));
      auto installed = updater->download_and_install(*update);
      if (!installed) {
        log::warn(log::kLib, "업데이트를 설치하지 못했습니다: {}", installed.error());
        return tl::unexpected(installed.error());
      }
      log::info(log::kLib, "새 버전 {}을 설치했습니다", update->release.version.to_string());
      return std::string("null");
    });
    return true;
  });
  app.register_command("process.restart", [restart](shell::CommandCall& call) {
    // Answered before restarting, since `restart` sets the application on its way to ending.
    call.responder->resolve_json("null");
    restart();
    return true;
  });
}

}  // namespace quorvel::app
