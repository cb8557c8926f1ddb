#pragma once
// What finishing a consultation recording needs of the upload service: one operation that hands
// it the finished recording. The upload service implements it; tests use a double.

#include <string>

#include "error/app_error.hpp"

namespace quorvel::recorder {

// A finished recording as the upload queue takes it, with the server it goes to.
struct FinishedRecording {
  std::string client_id;
  std::string encounter_id;
  double duration_sec = 0.0;
  std::string created_at;  // UTC "YYYY-MM-DDTHH:MM:SSZ" of the recording's start
  std::string server_url;  // normalised; with the token, kept in memory only
  std::string token;
};

// Contract of queue_finished_recording, in this order:
//  1. Under the upload service's lock: set the upload target to {server_url, token}, replacing
//     any; put the item {client_id, encounter_id, duration_sec, created_at, attempts 0, no
//     last_error} into the queue (an item with the same client_id is replaced whole, in its
//     place; otherwise it is appended); save the queue file.
//  2. Save failed: release the lock and return io "업로드 대기 목록을 저장할 수 없습니다.
//     ({cause})". No event, no wake-up; the item and the target stay in memory.
//  3. Save succeeded: send upload://state {client_id, encounter_id, pending, error null} while
//     the lock is still held, release it, then wake the upload worker once; return success.
//     Sending under the lock is deliberate, the one exception to sending events after the lock:
//     a worker that is already scanning can take the item as soon as the lock goes, and its
//     "uploading" must never reach the page before "pending". The event sink never waits, so
//     the lock is not held any longer for it.
// The caller holds the RecorderState lock (which is always taken before the upload service's
// lock, never after it). Any thread; blocks on the file write.
class FinishedRecordingQueue {
 public:
  virtual ~FinishedRecordingQueue() = default;
  virtual Status queue_finished_recording(FinishedRecording recording) = 0;
};

}  // namespace quorvel::recorder
