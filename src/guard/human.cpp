#include "guard/human.h"

#include <sys/stat.h>
#include <unistd.h>

#include "agentenv/agentenv.h"

namespace guard {

bool HumanAtTerminal() {
  if (agentenv::AnySet()) return false;
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode) && ::isatty(STDIN_FILENO) == 1;
}

}  // namespace guard
