/*
 * Fills the table of callables that uicmd::sectionServices() returns, one wire function for each
 * group of fields. Where a command function already has the shape a card wants, its field takes it
 * directly; elsewhere a lambda calls the command code and packs the result as text, JSON, blocks
 * or a small view struct. The lambdas capture nothing, so what a card needs comes in through the
 * arguments of each call. wireSectionServices runs the three wire functions under a once flag.
 */
#include "app/section_services.h"

#include <algorithm>
#include <mutex>

#include "commands/guard/guard_cmd.h"
#include "commands/guard/guard_install.h"
#include "commands/guard/guard_team.h"
#include "commands/platform/feedback_cmd.h"
#include "commands/ui/door.h"
#include "commands/vaela/vaela.h"
#include "commands/vaela/vaela_trial.h"
#include "commands/velmora/telemetry.h"
#include "commands/velmora/velmora_setup.h"
#include "vaela/report.h"
#include "vaela/trial.h"

namespace app {

namespace {

void wireGuard(uicmd::SectionServices& s) {
  s.guardStatus = [](const std::string& home, const std::string& cwd, const lib::Time& now) {
    guardcmd::guardStatusJSON st = guardcmd::buildGuardStatus(home, now, guardcmd::localIdentity);
    // buildGuardStatus gets no cwd, so the hosts are looked up apart. They must be in st before
    // the text and the JSON are made, since both are built from it.
    st.hosts = guardcmd::buildHostStatus(home, cwd);
    uicmd::guardStatusView v;
    lib::StringWriter w;
    (void)guardcmd::writeGuardStatus(w, now, st);
    v.text = w.str();
    v.json = guardcmd::ToJSON(st);
    v.in_team = st.in_team;
    // True as soon as one host lists a location: hosts with 0 and 2 locations give true, while no
    // hosts at all give false.
    v.hooked = std::any_of(st.hosts.begin(), st.hosts.end(),
                           [](const guardcmd::hostStatusJSON& h) { return !h.locations.empty(); });
    return v;
  };
  s.guardReport = [](const guard::EventReport& r) {
    return uicmd::docWithJSON{guardcmd::guardReportDoc(r), guardcmd::buildGuardReportJSON(r)};
  };
  s.guardRules = [](const guard::Config& c, const lib::Time& now) {
    return uicmd::docWithJSON{guardcmd::guardRulesDoc(c, now), guardcmd::buildGuardRulesJSON(c, now)};
  };
  s.writeGuardCheck = guardcmd::writeGuardCheck;
  s.guardCheckJSON = [](const std::string& command) -> lib::Result<lib::json::Value> {
    auto r = guardcmd::evaluateGuardCheck(command);
    // A failed evaluation goes back as its own error; *r may be read only after this check.
    if (!r) return lib::Fail(r.error());
    return guardcmd::buildGuardCheckJSON(command, *r);
  };
  s.guardAllow = guardcmd::guardAllow;
  s.guardAddPack = guardcmd::guardAddPack;
  s.guardInit = guardcmd::guardInit;
  s.guardInstall = guardcmd::guardInstall;
  s.joinTeam = guardcmd::joinTeam;
  s.leaveTeam = guardcmd::leaveTeam;
  s.shareDecisions = guardcmd::shareDecisions;
  s.teamLink = [](bool in_team, const guard::TeamConfig& t) {
    lib::StringWriter w;
    (void)guardcmd::writeTeamLink(w, in_team, t);
    return std::pair<std::string, lib::json::Value>(w.str(), guardcmd::buildGuardTeamStatusJSON(in_team, t));
  };
  s.claudeIntentOn = guardcmd::claudeIntentOn;
  s.writeClaudeSettings = guardcmd::writeClaudeSettingsReplacing;
}

void wireVelmora(uicmd::SectionServices& s) {
  s.setupCheck = [](std::stop_token stop, const std::string& home) {
    velmoracmd::setupReport rep = velmoracmd::runSetupCheck(stop, home);
    return std::pair<std::vector<ui::Block>, bool>(rep.doc(), rep.OK);
  };
  s.telemetryCredential = [](const std::string& home) { return velmoracmd::telemetryStatus(home).Credential; };
  s.telemetryStatus = [](std::stop_token stop, const std::string& home, bool fetch_usage) {
    velmoracmd::telemetryStatusJSON st = velmoracmd::telemetryStatus(home);
    // With fetch_usage false the fetch is skipped and usageOff() fills the field, so Usage is set
    // either way before blocks() reads it.
    st.Usage = fetch_usage ? velmoracmd::fetchTelemetryUsage(stop, home) : velmoracmd::usageOff();
    return st.blocks();
  };
  s.telemetryOff = velmoracmd::runTelemetryOff;
  s.feedbackReasons = platformcmd::feedbackReasons;
  s.feedback = [](std::stop_token, lib::Writer& w, const uicmd::feedbackArgs& a) {
    // runFeedback wants a command object to write through, so a bare one is made here with its
    // output pointed at the card's writer.
    lib::cmd::Command c("feedback", "");
    c.SetOut(&w);
    platformcmd::feedbackFlags f;
    f.reason = a.reason;
    f.decision = a.decision;
    f.ref = a.ref;
    f.issue = a.issue;
    f.pr = a.pr;
    f.task = a.task;
    f.session = a.session;
    // Only the exact word "reject" passes as a rejection; an empty or differently spelled verdict
    // goes on as "accept".
    return platformcmd::runFeedback(c, a.verdict == "reject" ? "reject" : "accept", f);
  };
}

void wireVaela(uicmd::SectionServices& s) {
  s.vaelaStatus = [](std::stop_token stop, const std::string& home, const std::string& exe) {
    vaelacmd::vaelaStatusInfo info = vaelacmd::gatherVaelaStatus(stop, home, exe);
    return uicmd::vaelaStatusView{vaelacmd::vaelaStatusDoc(info), vaelacmd::vaelaStatusJSON(info), info.connect};
  };
  s.vaelaConnect = [](std::stop_token stop, const std::string& host, bool connect,
                      bool write) -> lib::Result<uicmd::vaelaConnectView> {
    auto r = vaelacmd::vaelaConnect(stop, host, connect, write);
    if (!r) return lib::Fail(r.error());
    // Set before the document is built, because vaelaConnectDoc gets its input from *r alone.
    r->fromInterface = true;
    uicmd::vaelaConnectView v;
    v.doc = vaelacmd::vaelaConnectDoc(*r);
    // One level per step in step order, so levels[i] belongs to steps[i]; without steps the list
    // stays empty.
    for (const vaelacmd::vaelaStep& step : r->steps) v.levels.push_back(step.Level);
    return v;
  };
  s.vaelaReport = [](std::stop_token stop, const std::string& home) -> lib::Result<uicmd::docWithJSON> {
    auto r = vaelacmd::vaelaTrialReport(stop, home);
    if (!r) return lib::Fail(r.error());
    // A trial without a report is not an error: the card then gets the progress document and the
    // trial's JSON instead.
    if (r->report) return uicmd::docWithJSON{vaelacmd::vaelaTrialReportDoc(*r->report), vaela::ReportJSON(*r->report)};
    return uicmd::docWithJSON{vaelacmd::vaelaTrialProgressDoc(r->trial), vaela::TrialJSON(r->trial, false)};
  };
}

}  // namespace

void wireSectionServices() {
  // Once: the tree may grow later (a root built for one command), while the interface's
  // background cards are reading these fields.
  static std::once_flag once;
  // Threads that arrive during the first call wait here until it has finished, so none returns
  // with the table half filled.
  std::call_once(once, [] {
    uicmd::SectionServices& s = uicmd::sectionServices();
    wireGuard(s);
    wireVelmora(s);
    wireVaela(s);
  });
}

}  // namespace app
