#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel::shell {

// The name of the OpenGL ES renderer that a web view's WebGL gets on this machine, as the driver
// gives it (Mesa's software renderer: "llvmpipe (LLVM 15.0.6, 256 bits)"); empty when there is
// none or the driver has not answered within kGlRendererWait. The web engine hides the name from
// pages, which need it to pace their drawing. Asked once per process, on a thread of its own from
// the first call of either function (the driver takes some 50 ms to start); the answer is kept.
void start_gl_renderer_query();
const std::string& gl_renderer_name();

// How long the first window waits for the driver's answer: a driver that hangs (in
// eglInitialize) must not keep the program from showing its window, or from ending.
inline constexpr std::chrono::milliseconds kGlRendererWait{5000};

// One asking of the driver, by `ask` on a thread of its own that starts at construction and is
// never joined (a hung driver keeps it). `name()` waits for the answer at most `wait` and keeps
// what it has then: the answer, or empty (an unknown renderer) for good. Any thread.
class GlRendererQuery {
 public:
  GlRendererQuery(std::function<std::string()> ask, std::chrono::milliseconds wait);
  const std::string& name();

 private:
  std::chrono::milliseconds wait_;
  std::future<std::string> answer_;
  std::once_flag taken_;
  std::string name_;  // written once, under taken_
};

// Whether a renderer of that name draws on the processor: Mesa's llvmpipe and softpipe, and
// SwiftShader (virtual machines, remote desktops, a missing or broken driver).
bool is_software_renderer(std::string_view name);

}  // namespace quorvel::shell
