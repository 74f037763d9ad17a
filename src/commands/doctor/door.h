// The `doctor` command: the setup checks.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace doctorcmd {

std::unique_ptr<lib::cmd::Command> newDoctorCmd();

}  // namespace doctorcmd
