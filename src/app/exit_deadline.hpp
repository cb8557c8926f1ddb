#pragma once
// A bound on an exit that saves first. Every exit (an exit signal, the window closed, a restart,
// the display lost) saves a running recording first; that saving waits for the capture thread,
// the disk and the queue file, and no wait of it may keep a program that was told to end alive
// for minutes. What the saving has written by then stays in the files: the next start repairs
// and queues it.

#include <chrono>

namespace quorvel::app {

// Ends the process with `code` once `limit` has passed, from a thread of its own, unless the
// process has ended before. Writes one line to standard error first. Any thread; at most once
// per process is meant.
void end_process_after(std::chrono::milliseconds limit, int code);

// The bound on the saving of an exit: well above the slowest saving that still works (the
// capture thread's stop, with every sound-server wait at its limit).
inline constexpr std::chrono::milliseconds kExitSaveLimit{30'000};

}  // namespace quorvel::app
