/*
 * Checks the message chosen for each combination of the three environment values, which are passed
 * in directly so that the test process's own environment plays no part.
 */
#include "shell/x11_display.hpp"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

TEST(NoX11DisplayReason, NamesWhatFailedAndWhatToDo) {
  const struct {
    const char* display;
    const char* wayland;
    const char* backend;
    std::vector<std::string> says;
    // Fragments that would show a wrong branch, or an empty value printed in brackets, as "()"
    // does in the row of empty strings.
    std::vector<std::string> never;
  } cases[] = {
      // A working X display is not blamed when GTK was told to use Wayland only.
      {":0", "wayland-0", "wayland", {"GDK_BACKEND=wayland", "x11로"}, {":0"}},
      {":0", nullptr, "wayland,x11", {"X11 화면 :0에 연결하지 못했습니다"}, {"GDK_BACKEND"}},
      {":0", nullptr, "*", {"X11 화면 :0에"}, {"GDK_BACKEND"}},
      {nullptr, "wayland-1", nullptr, {"Wayland 화면 wayland-1만", "XWayland를 켠"}, {}},
      {"", nullptr, "", {"DISPLAY가 설정되어 있지 않습니다", "데스크톱 세션"}, {"()"}},
      {":7", nullptr, nullptr, {"X11 화면 :7에 연결하지 못했습니다", "X 서버가 실행 중인지"}, {}},
  };
  for (const auto& c : cases) {
    const auto text = no_x11_display_reason(c.display, c.wayland, c.backend);
    SCOPED_TRACE(text);
    // These two hold for every row, because each branch includes the same requirement sentence.
    EXPECT_NE(text.find("X11 화면이 필요합니다"), std::string::npos);
    EXPECT_NE(text.find("XWayland"), std::string::npos);
    for (const auto& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << part;
    for (const auto& part : c.never) EXPECT_EQ(text.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace quorvel::shell
