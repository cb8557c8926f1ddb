#pragma once
// Test support: the test binary that links freeze_points.cpp gets its own copies of three
// libpulse requests. When one is armed, the sound server (QUORVEL_SOUND_SERVER_PID) is stopped
// with SIGSTOP right at that request, after the connection is up: the server then hangs in the
// middle of a call, where only the call's own wait limit can end it.

namespace quorvel::pulse_test {

enum class FreezePoint {
  none,
  server_info,    // the default source's name, asked right after connecting
  source_list,    // the list of sources
  stream_record,  // a record stream's connection, before the server says it is ready
};

// Arms `point` for its next request; it disarms itself when it fires.
void freeze_at(FreezePoint point);
// Whether the armed point has fired since it was armed, and the server has stayed stopped.
bool froze();
// Lets a server stopped here run again.
void thaw();

}  // namespace quorvel::pulse_test
