#include "shell/gl_renderer.hpp"

#include <chrono>
#include <future>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

TEST(GlRenderer, TellsSoftwareRenderersFromHardwareOnes) {
  struct Case {
    std::string_view name;
    bool software;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"SwiftShader Device (Subzero)", true},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (LLVM 10.0.0)), SwiftShader driver)", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"NVIDIA GeForce GTX 1650/PCIe/SSE2", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_software_renderer(c.name), c.software) << c.name;
}

// A driver that answers gives its name; one that never does (a hung eglInitialize) gives an
// unknown renderer once the wait is over, and a late answer changes nothing.
TEST(GlRendererQuery, WaitsForTheDriverOnlyABoundedTime) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool answers;
    std::chrono::milliseconds wait;
    std::string name;
  };
  const Case cases[] = {
      {"an answering driver", true, 60s, "llvmpipe (LLVM 15.0.6, 256 bits)"},
      {"a hung driver", false, 100ms, ""},
  };
  for (const Case& c : cases) {
    std::promise<void> hang_ends;
    std::shared_future<void> hang_ended = hang_ends.get_future().share();
    GlRendererQuery query(
        [answers = c.answers, hang_ended] {
          if (!answers) hang_ended.wait();
          return std::string("llvmpipe (LLVM 15.0.6, 256 bits)");
        },
        c.wait);
    // Asked on a thread of its own, so that a wait without end fails here instead of hanging.
    std::packaged_task<std::string()> ask([&query] { return query.name(); });
    std::future<std::string> asked = ask.get_future();
    std::thread asker(std::move(ask));
    const bool returned = asked.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(returned) << c.what << ": the name was still awaited after a minute";
    hang_ends.set_value();
    asker.join();
    EXPECT_EQ(asked.get(), c.name) << c.what;
    EXPECT_EQ(query.name(), c.name) << c.what << ", asked again";
  }
}

}  // namespace
}  // namespace quorvel::shell
