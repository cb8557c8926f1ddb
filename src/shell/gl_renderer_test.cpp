#include "shell/gl_renderer.hpp"

#include <string_view>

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

}  // namespace
}  // namespace quorvel::shell
