// The passive update notice after every command.
#pragma once

#include <string>

namespace update {

// Called by the frame after every command with the command's own name (the last word
// of its path). Reads the update-check cache and may print a notice. The cache and the
// release-manifest check are not built yet, so no notice is printed and nothing is
// started in the background.
void MaybeNotifyUpdate(const std::string& command_name);

}  // namespace update
