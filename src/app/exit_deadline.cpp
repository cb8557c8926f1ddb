#include "app/exit_deadline.hpp"

#include <unistd.h>

#include <string>
#include <thread>

namespace quorvel::app {

void end_process_after(std::chrono::milliseconds limit, int code) {
  std::thread([limit, code] {
    std::this_thread::sleep_for(limit);
    // Straight to the descriptor: a stream or the logger may be what the saving waits on.
    const std::string line = "저장이 " + std::to_string(limit.count() / 1000) +
                             "초 안에 끝나지 않아 그대로 끝냅니다.\n";
    (void)!::write(2, line.data(), line.size());
    ::_exit(code);
  }).detach();
}

}  // namespace quorvel::app
