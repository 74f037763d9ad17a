/*
 * Holds one optional organisation id behind a mutex; setter, getter and reset each lock it, and
 * the child environment is built from a copy.
 */
#include "platform/platform_override.h"

#include <mutex>

namespace platform {

namespace {
struct switchState {
  std::mutex mu;
  std::optional<std::string> org;
};
switchState& switched() {
  static switchState s;
  return s;
}
}  // namespace

void SwitchPlatformOrg(std::string org) {
  std::lock_guard lock(switched().mu);
  switched().org = std::move(org);
}

std::optional<std::string> SwitchedPlatformOrg() {
  std::lock_guard lock(switched().mu);
  return switched().org;
}

void ClearPlatformOrgSwitch() {
  std::lock_guard lock(switched().mu);
  switched().org.reset();
}

std::map<std::string, std::string> PlatformChildEnv() {
  // The getter returns a copy, so the lock is already released here.
  auto org = SwitchedPlatformOrg();
  if (!org) return {};
  return {{"TESSARIN_ORG_ID", *org}, {"TESSARIN_TENANT_ID", ""}};
}

}  // namespace platform
