#include "guard/human.h"

#include <unistd.h>

#include "agentenv/agentenv.h"

namespace guard {

bool HumanAtTerminal() {
  if (agentenv::AnySet()) return false;
  // A terminal, not merely a character device: /dev/null is one too, and an agent's
  // shell can always hand a command that.
  return ::isatty(STDIN_FILENO) == 1;
}

const lib::Error& ErrNotAPerson() {
  static const lib::Error e =
      lib::Err("exceptions can only be granted by you, from an interactive terminal (not from an agent's shell)");
  return e;
}

}  // namespace guard
