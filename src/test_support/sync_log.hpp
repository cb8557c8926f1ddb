#pragma once
// Test support only: a test binary that links this gets its own write, fsync and rename, which
// note each call while a SyncLog is alive, then do the real thing. The notes show whether data
// was put on the disk before a rename made it visible, and whether the folder followed. Without
// a SyncLog the calls pass straight on (through a sanitizer's own interceptor where there is
// one).

#include <string>
#include <vector>

namespace quorvel::test_support {

// One at a time. Entries: "write PATH", "fsync PATH", "rename FROM TO", with the absolute path
// of the file a descriptor is open on.
class SyncLog {
 public:
  SyncLog();
  ~SyncLog();
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;

  std::vector<std::string> calls() const;
  // The calls that name `path`, with consecutive repeats of a write folded into one.
  std::vector<std::string> calls_on(const std::string& path) const;
};

}  // namespace quorvel::test_support
