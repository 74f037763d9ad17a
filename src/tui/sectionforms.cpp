// The section forms: guard, team, feedback, Vaela, Velmora set-up, init and the ZXM schema
// commands.
#include <string>

#include "tui/model.h"

namespace tui {

bool openSectionItemForm(Model& m, const std::string& key, int back) {
  // No section form is registered yet: every key is left to its hub.
  (void)m;
  (void)key;
  (void)back;
  return false;
}

}  // namespace tui
