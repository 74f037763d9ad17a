#include "cli/mock.h"

namespace cli {

// Not built yet: the mock group leaves `start` out.
std::unique_ptr<lib::cmd::Command> newMockStartCmd() { return nullptr; }

}  // namespace cli
