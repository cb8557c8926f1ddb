/*
 * Starts the application with the production configuration; the call never returns.
 */
#include "app/startup.hpp"

namespace {

[[noreturn]] void binary_main() { quorvel::app::run(quorvel::app::production_run_config()); }

}  // namespace

int main() { binary_main(); }
