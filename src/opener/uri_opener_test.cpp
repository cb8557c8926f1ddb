/*
 * Checks which addresses may be passed to the desktop, and that an accepted one arrives there
 * unchanged. The first test runs a table through is_openable_uri alone. The second builds a
 * throw-away desktop configuration in a temporary folder, points the XDG variables at it, calls
 * open_uri and polls the file that the fake handler writes.
 */
#include "opener/uri_opener.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvel::opener {
namespace {

namespace fs = std::filesystem;

TEST(UriOpener, OpensOnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* uri;
    bool openable;
  } cases[] = {
      {"https://example.org/a?b=c", true}, {"HTTP://example.org", true},
      {"mailto:doctor@example.org", true}, {"tel:+82-2-123-4567", true},
      {"file:///etc/passwd", false},       {"javascript:alert(1)", false},
      {"smb://server/share", false},       {"quorvel://localhost/index.html", false},
      {"/etc/passwd", false},              {"https://example.org/\nfile:///x", false},
      {"", false},
  };
  // A permitted scheme is not enough: the https row with a line break inside must be refused as
  // well.
  for (const auto& c : cases) EXPECT_EQ(is_openable_uri(c.uri), c.openable) << c.uri;
}

// The user's real default handler for https is replaced by a script that records what it got.
TEST(UriOpener, HandsTheAddressToTheDefaultHandler) {
  char name[] = "/tmp/opener_test.XXXXXX";
  fs::path dir = ::mkdtemp(name);
  auto apps = dir / "data/applications";
  fs::create_directories(apps);
  fs::create_directories(dir / "config");
  auto received = dir / "received.txt";
  auto handler = dir / "handler.sh";
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << received.string()
                         << "'\n";
  ::chmod(handler.c_str(), 0700);
  std::ofstream(apps / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/file;\n";
  std::ofstream(dir / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
         "x-scheme-handler/file=fake-browser.desktop\n";
  // Before the first GIO call of this process: GIO reads these once.
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (dir / "config").c_str(), 1);

  // The fake browser is registered for file addresses too, so a refusal cannot be put down to a
  // missing handler.
  EXPECT_FALSE(open_uri("file:///etc/passwd"));
  // A shell that expanded this argument would change `$(id)` or split at `&`, and the comparison
  // below would show it.
  auto opened = open_uri("https://example.org/path?q=1&x=$(id)");
  ASSERT_TRUE(opened) << opened.error();

  std::string text;
  // The handler is a separate process, so its output comes later: wait at most 500 x 10 ms, about
  // 5 s. A file not yet created reads as empty text.
  for (int i = 0; i < 500 && text.empty(); ++i) {
    ::usleep(10000);
    std::ifstream in(received);
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  EXPECT_EQ(text, "https://example.org/path?q=1&x=$(id)\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::opener
