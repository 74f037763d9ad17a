// vaela status and vaela trial: what the commands gather and the documents that show it,
// kept callable on their own so that the full-screen interface can show the same.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/cmd.h"
#include "lib/error.h"
#include "lib/json.h"
#include "ui/blocks.h"
#include "vaela/report.h"
#include "vaela/trial.h"

namespace vaelacmd {

// "Claude Code", "Cursor" or "Codex".
std::string vaelaHostName(const std::string& host);

// --- vaela status ---

struct vaelaMCPEntry {
  std::string state;    // "installed", "not installed", "missing" or "other"
  std::string command;  // for "missing" and "other"
};

struct vaelaAgent {
  std::string host;
  bool hook = false;
  vaelaMCPEntry mcp;
  bool connected() const { return hook && (mcp.state == "installed" || mcp.state == "other"); }
};

struct vaelaStatusInfo {
  std::string connect;  // "on", "off" or "unknown"
  std::string problem;
  std::string mode;
  std::string reason;
  std::vector<std::string> guidance;
  std::vector<vaelaAgent> agents;
  std::optional<vaela::Trial> test;
};

vaelaMCPEntry vaelaMCPEntryFor(const std::string& command, bool found, const std::string& exe);
// The app asked for 2 seconds in all (the state, then the trial), the agents' files read.
vaelaStatusInfo gatherVaelaStatus(std::stop_token stop, const std::string& home, const std::string& exe);
lib::json::Value vaelaStatusJSON(const vaelaStatusInfo& s);
std::string vaelaModeTitle(const std::string& mode);
std::vector<ui::Block> vaelaStatusDoc(const vaelaStatusInfo& s);

// --- vaela trial ---

struct vaelaTrialResult {
  std::optional<vaela::Report> report;  // none while the test runs or waits for the guess
  vaela::Trial trial;
};
// Fetches the test (5 seconds at most), counts the transcripts, saves the counts and,
// for a finished test, summarises them.
lib::Result<vaelaTrialResult> vaelaTrialReport(std::stop_token stop, const std::string& home);

// "Tue, Mar 3" for 2026-03-03; any other text unchanged.
std::string vaelaDay(const std::string& date);
// "UTC" for "", "New York" for America/New_York.
std::string vaelaZone(const std::string& zone);
std::vector<ui::Row> vaelaTestRows(const vaela::Trial& t);
std::vector<ui::Block> vaelaTrialProgressDoc(const vaela::Trial& t);
std::vector<ui::Block> vaelaTrialReportDoc(const vaela::Report& r);
std::vector<ui::Block> vaelaTrialPoolDoc(const vaela::PoolResult& r);

// The outside effects of the trial report (tests replace them).
struct TrialOps {
  std::function<std::int64_t()> now;  // Unix seconds
};
TrialOps& TrialSeams();

std::unique_ptr<lib::cmd::Command> newStatusCmd();
std::unique_ptr<lib::cmd::Command> newTrialCmd();

}  // namespace vaelacmd
