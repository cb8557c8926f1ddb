#include "shell/engine_environment.hpp"

#include <cstdlib>

namespace quorvel::shell {

void set_web_engine_environment() {
  // The page is light: it updates a few elements for a few notifications a second. The engine's
  // optimizing compilers kept compiling more of it as it ran, about 25 MB over the first quarter
  // hour of a recording, and their threads cost more CPU than they saved; the interpreter and
  // the baseline compiler do the page's work. (The optimizing tier after this one needs it.)
  ::setenv("JSC_useDFGJIT", "false", 0);
}

}  // namespace quorvel::shell
