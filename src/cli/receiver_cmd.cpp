#include "cli/commands.h"

namespace cli {

// Not built yet: the root leaves the group out.
std::unique_ptr<lib::cmd::Command> newReceiverCmd() { return nullptr; }

}  // namespace cli
