#include "shell/gl_renderer.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

namespace quorvel::shell {
namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER
using GetString = const unsigned char* (*)(unsigned);

// A display of its own (Mesa's surfaceless platform, the one the web engine's WebGL draws on),
// so ending it cannot touch the windows' displays.
std::string ask_driver() {
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_display) return {};
  EGLDisplay display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return {};
  std::string name;
  const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                      EGL_OPENGL_ES2_BIT, EGL_NONE};
  const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (eglBindAPI(EGL_OPENGL_ES_API) &&
      eglChooseConfig(display, config_attributes, &config, 1, &count) && count > 0) {
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    if (context != EGL_NO_CONTEXT) {
      if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
        const unsigned char* text = get_string ? get_string(kGlRenderer) : nullptr;
        if (text) name = reinterpret_cast<const char*>(text);
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  eglTerminate(display);
  eglReleaseThread();
  return name;
}

GlRendererQuery& query() {
  static GlRendererQuery answer(ask_driver, kGlRendererWait);
  return answer;
}

}  // namespace

void start_gl_renderer_query() { query(); }

// The asking thread is detached: the process ends with _exit, so nothing would join it.
GlRendererQuery::GlRendererQuery(std::function<std::string()> ask, std::chrono::milliseconds wait)
    : wait_(wait) {
  std::promise<std::string> promise;
  answer_ = promise.get_future();
  std::thread([ask = std::move(ask), promise = std::move(promise)]() mutable {
    promise.set_value(ask());
  }).detach();
}

const std::string& GlRendererQuery::name() {
  std::call_once(taken_, [this] {
    if (answer_.wait_for(wait_) == std::future_status::ready) name_ = answer_.get();
  });
  return name_;
}

bool is_software_renderer(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 3> kSoftware{"llvmpipe", "softpipe", "swiftshader"};
  return std::any_of(kSoftware.begin(), kSoftware.end(), [&](std::string_view software) {
    return lower.find(software) != std::string::npos;
  });
}

const std::string& gl_renderer_name() { return query().name(); }

}  // namespace quorvel::shell
