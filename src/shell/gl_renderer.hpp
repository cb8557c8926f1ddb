#pragma once

#include <string>
#include <string_view>

namespace quorvel::shell {

// The name of the OpenGL ES renderer that a web view's WebGL gets on this machine, as the driver
// gives it (Mesa's software renderer: "llvmpipe (LLVM 15.0.6, 256 bits)"); empty when there is
// none. The web engine hides the name from pages, which need it to pace their drawing. Asked once
// per process, on a thread of its own from the first call of either function (the driver takes
// some 50 ms to start); the answer is kept.
void start_gl_renderer_query();
const std::string& gl_renderer_name();

// Whether a renderer of that name draws on the processor: Mesa's llvmpipe and softpipe, and
// SwiftShader (virtual machines, remote desktops, a missing or broken driver).
bool is_software_renderer(std::string_view name);

}  // namespace quorvel::shell
