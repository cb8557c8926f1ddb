#pragma once
// The main thread runs the GTK main loop and is the only thread that touches GTK or WebKit. Work
// crosses from other threads to it only through post_to_main, so `grep post_to_main` lists every
// crossing.

#include <functional>

namespace quorvel::shell {

// Records the calling thread as the main thread. Called once, first thing, by the thread that
// will run the main loop.
void record_main_thread();
bool is_main_thread();
// Aborts with a message when called off the main thread (a programming error).
void assert_main_thread();

// Runs `task` on the main thread at its next idle moment. Any thread; never waits. Tasks run in
// the order they were posted, also across posting threads. A task must not throw. Returns false,
// destroying the task unrun, once the main loop has ended; tasks still queued then are destroyed
// unrun too.
bool post_to_main(std::function<void()> task);

// Ends the queue of post_to_main: called by the main thread when its loop has ended.
void close_main_queue();

}  // namespace quorvel::shell
