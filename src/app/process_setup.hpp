#pragma once
// What the process needs before anything else runs. Main thread, first thing in `run`.

#include <functional>
#include <string_view>

namespace quorvel::app {

// Ignores SIGPIPE (a closed log pipe must not kill the program); reopens standard streams that
// are closed on /dev/null, so that the next file the program opens (the upload queue) can never
// receive descriptor 2 and with it the log lines; makes every new file and folder private to the
// user (umask 077: patient recordings); reads the time zone once for the logger.
void prepare_process();

// The fatal stop: writes `message` and a line break to standard error and aborts the process.
// Nothing is unwound and no exit handler runs. Any thread.
[[noreturn]] void fatal_stop(std::string_view message);

// Makes SIGTERM, SIGINT and SIGHUP call `end_loop` on the main loop's thread, so the loop ends the
// ordinary way and the exit handler runs. Main thread, once the GLib main context is the
// default one.
void route_exit_signals(std::function<void()> end_loop);

// Ends the process with `code` after the exit handler has run: flushes the C streams and leaves
// without static destructors, which would run while the runtime's threads still run.
[[noreturn]] void end_process(int code);

}  // namespace quorvel::app
