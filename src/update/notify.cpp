#include "update/notify.h"

namespace update {

void MaybeNotifyUpdate(const std::string& command_name) { (void)command_name; }

}  // namespace update
