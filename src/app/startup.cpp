#include "app/startup.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <span>
#include <thread>
#include <vector>

#include "app/exit_deadline.hpp"
#include "app/exit_handler.hpp"
#include "app/process_setup.hpp"
#include "app/setup.hpp"
#include "app/startup_messages.hpp"
#include "app/update_commands.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/recorder_state.hpp"
#include "commands/register_commands.hpp"
#include "config/app_config.hpp"
#include "config/window_icons.hpp"
#include "data_folder/data_folder.hpp"
#include "desktop/window_icons.hpp"
#include "desktop/x11_display_loss.hpp"
#include "instance/instance_lock.hpp"
#include "lib/dispatcher.hpp"
#include "log/app_logger.hpp"
#include "log/log.hpp"
#include "net/tls_config.hpp"
#include "opener/uri_opener.hpp"
#include "relaunch/relaunch.hpp"
#include "screen_capture/capture_commands.hpp"
#include "screen_capture/capture_scheme.hpp"
#include "shell/application.hpp"
#include "shell/asset_table.hpp"
#include "shell/engine_environment.hpp"
#include "update/fetcher.hpp"
#include "update/update_config.hpp"
#include "update/updater.hpp"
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

fs::path cache_folder() {
  auto base = data_folder::user_cache_home();
  return base ? *base / config::kBundleId : fs::path();
}

// Every window's icon; without it the windows carry the desktop's generic one.
void set_window_icons() {
  std::vector<std::span<const unsigned char>> pngs;
  for (const auto& icon : config::window_icons()) pngs.push_back(icon.png);
  if (auto set = desktop::set_default_window_icons(pngs); !set) {
    log::warn(log::kLib, "failed to load the default window icon from the application icon resource: {}",
              set.error());
  }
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
  std::function<void(shell::Application&)> before_setup;
  std::function<void(shell::Application&)> after_setup;
  std::function<void(shell::Application&)> before_exit;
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
    log::info(log::kLib, "Quorvel이 이미 실행 중입니다. 열려 있는 창을 보여 줍니다.");
  } else {
    log::info(log::kLib, "Quorvel이 이미 실행 중입니다.");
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
  if (!window) fatal_stop(startup_failure_message(window.error()));
  for (GtkWindow* w : window_state::open_toplevels()) {
    if (std::find(before.begin(), before.end(), w) != before.end()) continue;
    const auto& saved = p.window_states->states();
    if (auto it = saved.find(options.label); it != saved.end()) {
      window_state::restore_window(w, it->second);
    }
    p.window_states->track(w, options.label);
  }

  // The window stays hidden until set-up has succeeded: a failed start shows no window.
  if (p.before_setup) p.before_setup(*p.app);
  fs::path failed_folder;
  auto done = setup_app(std::move(p.setup_options), SetupTarget{p.app->state(), p.app},
                        std::move(early_lock), &failed_folder);
  if (!done) fatal_stop(setup_failure_message(done.error(), failed_folder));
  if (done->another_copy_runs()) hand_over_to_running_copy(done->data_dir);
  // The lock is this copy's now: a new program beside this one is no running install's.
  if (!p.executable.empty()) update::remove_install_leftovers(p.executable);
  // A reload or a navigation ends the page that opened the microphone for its level meter or a
  // voice clip; nothing else would ever close it.
  (*window)->set_on_new_document([app = std::weak_ptr(p.app)] {
    auto a = app.lock();
    if (!a) return;
    if (auto recorder = a->state().get<commands::RecorderState>()) {
      commands::release_page_microphone(*recorder);
    }
  });
  (*window)->show();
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

// Every way out ends here, with the exit code it was to end with, bounded even when its saving
// never returns.
[[noreturn]] void finish(Process& p, int code) {
  end_process_after(kExitSaveLimit, code);
  if (p.before_exit) p.before_exit(*p.app);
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
    log::error(log::kLib, "Quorvel을 다시 시작하지 못했습니다: {}", error);
  }
  end_process(code);
}

}  // namespace

RunConfig production_run_config() {
  RunConfig config;
  config.version = std::string(config::version());
  config.updater = update::configured_updater_settings();
  return config;
}

void run(RunConfig config) {
  prepare_process();
  shell::set_web_engine_environment();
  log::AppLogger::install();

  // Never destroyed: the process ends with _exit while threads may still use it.
  auto* p = new Process();
  p->setup_options = production_setup_options();
  p->setup_options.tls = config.tls;
  p->before_setup = std::move(config.before_setup);
  p->after_setup = std::move(config.after_setup);
  p->before_exit = std::move(config.before_exit);
  auto executable = relaunch::current_executable();
  if (executable) p->executable = *executable;

  // Window state, from the configuration folder.
  auto folder = config_folder();
  if (!folder.empty()) p->window_state_file = window_state::state_file(folder);
  p->window_states = std::make_unique<window_state::GtkWindowStates>(
      p->window_state_file.empty() ? window_state::WindowStates{}
                                   : window_state::load_window_states(p->window_state_file));

  // Reading the built-in trust anchors takes some 30 ms; done while GTK and WebKit start, it is
  // ready when first needed (a caller that comes sooner waits for it).
  std::thread([] { (void)net::tls_client_config(); }).detach();

  auto context = build_context_on_own_thread();
  context.options.opener = std::make_shared<GioUriOpener>();
  // The web view's storage (the page's settings and login) lives with the configuration, so that
  // building the application never touches the data folder; its caches go where caches belong.
  context.options.webview_data_dir = folder.empty() ? fs::path() : folder / "webview";
  context.options.webview_cache_dir = cache_folder();
  if (config.automation) {
    context.options.automation_window = config::kMainWindowLabel;
    context.options.console_to_stdout = true;
  }
  context.options.webgl = config.webgl;
  context.options.trusted_certificates = config.web_certificates;

  auto app = shell::Application::create(std::move(context.options));
  if (!app) fatal_stop(startup_failure_message(app.error()));
  p->app = *app;
  // Losing the display ends the program like an exit signal does, recording saved, not at once.
  desktop::on_x11_display_lost([p](const std::string& display) {
    log::error(log::kLib, "화면({}) 연결이 끊겼습니다. 녹음을 저장하고 끝냅니다.", display);
    finish(*p, 1);
  });
  set_window_icons();

  // Self-update and restart.
  auto tls = config.tls ? config.tls : net::tls_client_config();
  auto current = update::Version::parse(config.version);
  if (!current) fatal_stop(startup_failure_message("invalid version " + config.version));
  auto updater = std::make_shared<update::Updater>(
      config.updater, *current, p->executable,
      update::make_https_fetcher(tls, "quorvel/" + config.version));
  register_update_commands(*p->app, updater, [p] {
    p->restart_requested = true;
    p->app->quit(0);
  });

  p->app->register_scheme(std::string(screen_capture::kCaptureScheme),
                          [p](const shell::SchemeRequest& request) {
                            return screen_capture::serve_capture_protocol(request,
                                                                          p->app->state());
                          });

  // The application's 22 commands. The recording, upload, desktop and screen-capture commands
  // register with the table here as their modules provide them; until then each answers as its
  // stand-in.
  CommandTable commands;
  register_desktop_commands(commands, system_desktop_services());
  commands::register_recorder_commands(commands);
  screen_capture::register_capture_commands(commands);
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
