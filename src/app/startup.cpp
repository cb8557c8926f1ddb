#include "app/startup.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>

#include "app/exit_handler.hpp"
#include "app/process_setup.hpp"
#include "app/setup.hpp"
#include "app/update_commands.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/register_commands.hpp"
#include "config/app_config.hpp"
#include "data_folder/data_folder.hpp"
#include "instance/instance_lock.hpp"
#include "lib/dispatcher.hpp"
#include "log/app_logger.hpp"
#include "log/log.hpp"
#include "net/tls_config.hpp"
#include "opener/uri_opener.hpp"
#include "relaunch/relaunch.hpp"
#include "shell/application.hpp"
#include "shell/asset_table.hpp"
#include "update/fetcher.hpp"
#include "update/update_config.hpp"
#include "window_state/gtk_window_state.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The link opener of the shell: the system's handler through GIO.
class GioUriOpener final : public shell::UriOpener {
 public:
  void open(std::string_view uri) override {
    if (auto opened = opener::open_uri(uri); !opened) {
      log::warn(log::kLib, "링크를 열지 못했습니다: {}", opened.error());
    }
  }
};

// The fixed application context: configuration, permissions and the embedded interface.
struct AppContext {
  shell::ApplicationOptions options;
  shell::WindowOptions main_window;
};

AppContext generate_app_context() {
  AppContext context;
  context.options.assets = &shell::embedded_assets();
  context.options.policy = config::content_security_policy();
  context.options.permissions = config::permissions();
  context.main_window = config::main_window();
  return context;
}

// Builds the context on a thread with a large stack, as the context of a large embedded
// interface needs, and hands it back.
AppContext build_context_on_own_thread() {
  struct Job {
    AppContext context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  auto body = +[](void* data) noexcept -> void* {
    try {
      static_cast<Job*>(data)->context = generate_app_context();
    } catch (const std::exception& e) {
      fatal_stop(e.what());
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    fatal_stop("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

fs::path config_folder() {
  auto base = data_folder::user_config_home();
  // Without a home folder there is nowhere to keep settings; the current folder is never used.
  return base ? *base / config::kBundleId : fs::path();
}

// Everything the main thread keeps from start to exit.
struct Process {
  std::shared_ptr<shell::Application> app;
  SetupOptions setup_options;
  fs::path executable;
  fs::path window_state_file;
  std::unique_ptr<window_state::GtkWindowStates> window_states;
  std::unique_ptr<instance::ShowRequestListener> show_requests;
  std::optional<SetupDone> setup;
  std::atomic<bool> restart_requested{false};
  std::function<void(shell::Application&)> after_setup;
};

void show_main_window(shell::Application& app) {
  if (auto* window = app.window(config::kMainWindowLabel)) {
    window->show();
    window->focus();
  }
}

// A second copy: the first one shows its window, this one ends having touched nothing.
[[noreturn]] void hand_over_to_running_copy(const fs::path& data_dir) {
  bool asked = instance::request_show(data_dir);
  if (asked) {
    log::info(log::kLib, "Quorvel가 이미 실행 중입니다. 열려 있는 창을 보여 줍니다.");
  } else {
    log::info(log::kLib, "Quorvel가 이미 실행 중입니다.");
  }
  end_process(0);
}

void on_ready(Process& p, const shell::WindowOptions& main_window) {
  // A copy that is already running is found before this one makes a window.
  std::unique_ptr<instance::InstanceLock> early_lock;
  if (auto data_dir = resolve_data_dir(p.setup_options)) {
    bool held_elsewhere = false;
    early_lock = take_early_lock(*data_dir, held_elsewhere);
    if (held_elsewhere) hand_over_to_running_copy(*data_dir);
  }

  auto before = window_state::open_toplevels();
  auto options = main_window;
  options.visible = false;
  auto window = p.app->create_window(options);
  if (!window) fatal_stop("Quorvel를 시작하지 못했습니다: " + window.error());
  for (GtkWindow* w : window_state::open_toplevels()) {
    if (std::find(before.begin(), before.end(), w) != before.end()) continue;
    const auto& saved = p.window_states->states();
    if (auto it = saved.find(options.label); it != saved.end()) {
      window_state::restore_window(w, it->second);
    }
    p.window_states->track(w, options.label);
  }
  (*window)->show();

  auto done = setup_app(std::move(p.setup_options), SetupTarget{p.app->state(), p.app},
                        std::move(early_lock));
  if (!done) {
    fatal_stop("Failed to setup app: error encountered during setup hook: " +
               done.error().message);
  }
  if (done->another_copy_runs()) hand_over_to_running_copy(done->data_dir);
  auto listener = instance::ShowRequestListener::start(
      done->data_dir, [app = std::weak_ptr(p.app)] {
        if (auto a = app.lock()) show_main_window(*a);
      });
  if (listener) {
    p.show_requests = std::move(*listener);
  } else {
    log::warn(log::kLib, "다른 창 요청을 받을 수 없습니다: {}", listener.error());
  }
  p.setup = std::move(*done);
  if (p.after_setup) p.after_setup(*p.app);
}

[[noreturn]] void finish(Process& p, int code) {
  on_run_event(p.app->state(), RunEvent::exit);
  if (p.window_states && !p.window_state_file.empty()) {
    if (auto saved = window_state::save_window_states(p.window_state_file,
                                                      p.window_states->states());
        !saved) {
      log::warn(log::kLib, "창 상태를 저장하지 못했습니다: {}", saved.error());
    }
  }
  if (p.restart_requested) {
    std::fflush(nullptr);
    auto error = relaunch::exec_new_image(p.executable);
    log::error(log::kLib, "Quorvel를 다시 시작하지 못했습니다: {}", error);
  }
  end_process(code);
}

}  // namespace

RunConfig production_run_config() {
  return RunConfig{std::string(config::version()), update::configured_updater_settings(),
                   nullptr, {}, false};
}

void run(RunConfig config) {
  prepare_process();
  log::AppLogger::install();

  // Never destroyed: the process ends with _exit while threads may still use it.
  auto* p = new Process();
  p->setup_options = production_setup_options();
  p->after_setup = std::move(config.after_setup);
  auto executable = relaunch::current_executable();
  if (executable) p->executable = *executable;

  // Window state, from the configuration folder.
  auto folder = config_folder();
  if (!folder.empty()) p->window_state_file = window_state::state_file(folder);
  p->window_states = std::make_unique<window_state::GtkWindowStates>(
      p->window_state_file.empty() ? window_state::WindowStates{}
                                   : window_state::load_window_states(p->window_state_file));

  auto context = build_context_on_own_thread();
  context.options.opener = std::make_shared<GioUriOpener>();
  // The web view's storage (the page's settings and login) lives with the configuration, so that
  // building the application never touches the data folder.
  context.options.webview_data_dir = folder.empty() ? fs::path() : folder / "webview";
  if (config.automation) {
    context.options.automation_window = config::kMainWindowLabel;
    context.options.console_to_stdout = true;
  }
  context.options.webgl = config.webgl;

  auto app = shell::Application::create(std::move(context.options));
  if (!app) fatal_stop("Quorvel를 시작하지 못했습니다: " + app.error());
  p->app = *app;

  // Self-update and restart.
  auto tls = config.update_tls ? config.update_tls : net::tls_client_config();
  auto current = update::Version::parse(config.version);
  if (!current) fatal_stop("Quorvel를 시작하지 못했습니다: invalid version " + config.version);
  auto updater = std::make_shared<update::Updater>(
      config.updater, *current, p->executable,
      update::make_https_fetcher(tls, "quorvel/" + config.version));
  register_update_commands(*p->app, updater, [p] {
    p->restart_requested = true;
    p->app->quit(0);
  });

  // The capture scheme's pages come with screen capture; until then it answers nothing.
  p->app->register_scheme("capture", [](const shell::SchemeRequest&) {
    shell::SchemeResponse response;
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    return response;
  });

  // The application's 22 commands. The recording, upload, desktop and screen-capture commands
  // register with the table here as their modules provide them; until then each answers as its
  // stand-in.
  CommandTable commands;
  register_desktop_commands(commands, system_desktop_services());
  commands::register_recorder_commands(commands);
  auto dispatcher = std::make_shared<Dispatcher>(std::move(commands), shared_runtime(),
                                                 p->app->state(), p->app);
  p->app->set_command_handler(
      [dispatcher](shell::CommandCall& call) { return dispatcher->invoke_handler(call); });

  route_exit_signals([p] { p->app->quit(0); });
  auto main_window = context.main_window;
  int code = p->app->run([p, main_window] { on_ready(*p, main_window); });
  finish(*p, code);
}

}  // namespace quorvel::app
