#pragma once

namespace quorvel::shell {

/**
 * Sets the web engine's options that its processes take from the environment they inherit. Call
 * before any other thread or web process starts (the environment is not thread-safe); a value
 * the user set is kept.
 */
void set_web_engine_environment();

}  // namespace quorvel::shell
