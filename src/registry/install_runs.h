// The install road's runs as the full-screen interface starts them: one options record
// per run in, the install command group's own code out. The group fills these functions
// when its commands are made; before that (a tree without them) they are empty.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/error.h"

namespace registry {

// One step of one download: package, artifact id, bytes done and bytes in total.
using TransferReport =
    std::function<void(const std::string& pkg, const std::string& artifact, std::int64_t done, std::int64_t total)>;

// Everything one install needs, so that two runs never share option values or a
// progress hook: the group puts these in place for this run alone and back after it.
struct InstallRun {
  std::vector<std::string> targets;
  std::string version;
  std::string channel = "latest";
  std::string platform;
  std::string variant;
  std::string project_dir = ".";
  std::string cache_dir;
  std::stop_token stop;         // ends the run as an interrupt would
  TransferReport on_transfer;   // this run's progress; empty for none
};

struct SyncRun {
  std::string project_dir = ".";
  std::stop_token stop;
  TransferReport on_transfer;
};

struct RuntimeInstallRun {
  std::string from;
  std::string project = ".";
};

struct RuntimeUpgradeRun {
  std::string project = ".";
  std::string platform;
  TransferReport on_transfer;
};

struct InstallRuns {
  std::function<lib::Error(const InstallRun&)> install;
  std::function<lib::Error(const SyncRun&)> sync;
  std::function<lib::Error(const RuntimeInstallRun&)> runtime_install;
  std::function<lib::Error(const RuntimeUpgradeRun&)> runtime_upgrade;
};
InstallRuns& installRuns();

}  // namespace registry
