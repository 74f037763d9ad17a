#include "guard/team.h"

namespace guard {

void ResetAfterLogin(const std::string& home) {
  // This build keeps no team state (the team sync does not exist yet), so there is no
  // recorded failure to clear.
  (void)home;
}

}  // namespace guard
