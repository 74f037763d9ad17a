// Constructors of the command groups that the root registers.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace cli {

// Top-level groups, in registration order. Each lives in the files of its prefix
// (mock_*, receiver_*, env_*, local_*, config_*, guard_*).
std::unique_ptr<lib::cmd::Command> newMockCmd();
std::unique_ptr<lib::cmd::Command> newVersionCmd();
std::unique_ptr<lib::cmd::Command> newReceiverCmd();
std::unique_ptr<lib::cmd::Command> newEnvCmd();
std::unique_ptr<lib::cmd::Command> newLocalCmd();
std::unique_ptr<lib::cmd::Command> newConfigCmd();
// The account commands (auth_*): the auth group and login, logout and whoami, shared by
// the root and the group.
void registerAuthCommands(lib::cmd::Command& root);
std::unique_ptr<lib::cmd::Command> newGuardCmd();
// usage_*, feedback_*.
std::unique_ptr<lib::cmd::Command> newUsageCmd();
std::unique_ptr<lib::cmd::Command> newFeedbackCmd();
// sync_*, runtime_*, init_*: what a project pins or holds.
std::unique_ptr<lib::cmd::Command> newSyncCmd();
std::unique_ptr<lib::cmd::Command> newRuntimeCmd();
std::unique_ptr<lib::cmd::Command> newInitCmd();
// update_*: the program's own releases.
std::unique_ptr<lib::cmd::Command> newUpdateCmd();
// doctor_*: the setup checks.
std::unique_ptr<lib::cmd::Command> newDoctorCmd();
// orvi_*.
std::unique_ptr<lib::cmd::Command> newOrviCmd();
// zxm_*: the schema commands.
std::unique_ptr<lib::cmd::Command> newZXMCmd();
// After the organisation, project and API-key groups are added (platform_*): their text
// renderer, flag defaults and the listing of projects across tenants.
void wirePlatformCommands(lib::cmd::Command& root);

}  // namespace cli
