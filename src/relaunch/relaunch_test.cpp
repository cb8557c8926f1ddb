#include "relaunch/relaunch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvel::relaunch {
namespace {

namespace fs = std::filesystem;

TEST(Relaunch, KnowsItsOwnFile) {
  auto exe = current_executable();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "relaunch_tests");
}

// The new image is the file now at the path, and inherits no descriptor but the standard ones.
TEST(Relaunch, RunsTheFileNowAtThePathWithoutOldDescriptors) {
  char name[] = "/tmp/relaunch_test.XXXXXX";
  fs::path dir = ::mkdtemp(name);
  auto program = dir / "program";
  auto report = dir / "report.txt";
  std::ofstream(program) << "#!/bin/sh\nls /proc/self/fd > '" << report.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);

  pid_t pid = ::fork();
  if (pid == 0) {
    int kept_open = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    (void)kept_open;
    exec_new_image(program);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(report);
  std::string fd;
  std::vector<std::string> fds;
  while (in >> fd) fds.push_back(fd);
  // 0-2, plus the one ls itself opens to list the folder.
  EXPECT_LE(fds.size(), 4u);
  for (const auto& f : fds) EXPECT_LE(std::stoi(f), 3) << f;

  auto error = exec_new_image(dir / "missing");
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::relaunch
