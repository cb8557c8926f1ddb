// The web interface's own build in the real shell: its modules load under the policy, its hashed
// start-up script mounts the router, and a client route reloads into its page.

#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "lib/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "shell/application.hpp"
#include "shell_harness.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using shell_test::eval;
using shell_test::pump_for;
using shell_test::pump_until;
using namespace std::chrono_literals;

TEST(WebInterface, MountsAndRoutesInTheShell) {
  const char* scratch = g_getenv("QUORVEL_XVFB_DIR");
  shell::ApplicationOptions options;
  options.webview_data_dir = fs::path(scratch ? scratch : g_get_tmp_dir()) / "webview";
  options.assets = &shell::embedded_assets();
  options.policy = config::content_security_policy();
  options.permissions = config::permissions();
  options.console_to_stdout = true;
  auto app = shell::Application::create(std::move(options));
  ASSERT_TRUE(app) << app.error();
  runtime::Runtime runtime;
  Dispatcher dispatcher(CommandTable(), runtime.handle(), (*app)->state(), *app);
  (*app)->set_command_handler([&](shell::CommandCall& call) {
    return dispatcher.invoke_handler(call);
  });

  auto main = config::main_window();
  main.url = "quorvel://localhost/settings";
  auto window = (*app)->create_window(main);
  ASSERT_TRUE(window);
  // The index page's own title is "Quorvel"; the routed page (settings, or login for a signed-out
  // user) sets "{page} · Quorvel" once the router has mounted it.
  std::string title;
  const bool mounted = pump_until([&] {
    title = eval(*window, "return document.title + ' @ ' + location.pathname");
    if (title.find(" · Quorvel @ ") != std::string::npos) return true;
    pump_for(100ms);
    return false;
  }, 30s);
  EXPECT_TRUE(mounted) << title;
  std::cout << "routed page: " << title << "\n";
  EXPECT_EQ(eval(*window, "return window.__QUORVEL__ !== undefined"), "true");
  EXPECT_EQ(eval(*window, "return document.querySelectorAll('script[src], link[href]').length > 0 "
                          "|| document.body.children.length > 0"),
            "true");
  (*window)->close();
}

}  // namespace
}  // namespace quorvel
