#include "shell/engine_environment.hpp"

#include <cstdlib>

namespace quorvel::shell {

void set_web_engine_environment() {
  // The page is light: it updates a few elements for a few notifications a second. The engine's
  // optimizing compilers kept compiling more of it as it ran, half of the web process's growth
  // over the first ten minutes of a recording (about 11 MB), and their threads cost more CPU than
  // they saved; the interpreter and the baseline compiler do the page's work. The top tier needs
  // this one, so both are off.
  ::setenv("JSC_useDFGJIT", "false", 0);
}

}  // namespace quorvel::shell
