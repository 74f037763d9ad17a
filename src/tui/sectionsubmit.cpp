// Running a section form: the question asked first when it writes, one service call as a
// cancellable action, and whether leaving the card returns to the filled form.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/duration.h"
#include "tui/form.h"

namespace tui {

namespace {

using namespace std::chrono_literals;

// The card of a step whose service is missing from this build.
ResultFn notAvailable(const std::string& title, const std::string& label) {
  return [title, label](Ctx) {
    ActionResult r;
    r.Title = title;
    r.ErrText = label + " is not available";
    return r;
  };
}

Duration durationOr(const std::string& text, Duration fallback) {
  if (text.empty()) return fallback;
  auto d = lib::ParseDuration(text);
  return d ? *d : fallback;
}

// Kept: the card returns to the form with its values. Otherwise the form closes and the
// card returns where the form would have.
Cmd runSectionAction(Model& m, const std::string& title, ResultFn fn, bool keep) {
  int back = kForm;
  if (!keep) {
    back = m.forms.formBack;
    dropForm(m);
  }
  auto [job, cancel] = runCancellableResult(title, std::move(fn));
  return startCancellableAction(m, title, back, std::move(job), std::move(cancel));
}

std::pair<ResultFn, bool> sectionAction(const form& f, const std::string& kind, const Deps& d,
                                        const std::string& title) {
  static const std::map<std::string, std::string> labels = {
      {"feedback", "Feedback"},         {"team-join", "Join"},           {"guard-init", "Create rules file"},
      {"guard-pack", "Add a rule pack"}, {"guard-allow", "Allow"},        {"guard-check", "Check"},
      {"guard-report", "Guard report"}, {"guard-install", "Install hooks"}, {"vaela-connect", "Connect with Vaela"},
      {"vaela-disconnect", "Connect with Vaela"},
  };
  auto missing = [&](bool keep) {
    auto it = labels.find(kind);
    return std::pair<ResultFn, bool>{notAvailable(title, it == labels.end() ? "Action" : it->second), keep};
  };
  if (kind == "feedback") {
    if (!d.Feedback) return missing(false);
    FeedbackOpts o;
    o.Verdict = f.Str("verdict");
    o.Reason = f.Str("reason");
    o.Issue = f.Int64("issue", 0);
    o.PR = f.Int64("pr", 0);
    o.Task = f.Str("task");
    o.Decision = f.Str("decision");
    o.Ref = f.Str("ref");
    o.Session = f.Str("session");
    return {[fn = d.Feedback, o](Ctx c) { return fn(c, o); }, false};
  }
  if (kind == "team-join") {
    if (!d.TeamJoin) return missing(false);
    return {[fn = d.TeamJoin, org = f.Str("org"), api = f.Str("api")](Ctx c) { return fn(c, org, api); }, false};
  }
  if (kind == "guard-init") {
    if (!d.GuardInit) return missing(false);
    return {[fn = d.GuardInit, from = f.Str("from")](Ctx c) { return fn(c, from); }, false};
  }
  if (kind == "guard-pack") {
    if (!d.GuardAddPack) return missing(false);
    return {[fn = d.GuardAddPack, pack = f.Str("pack"), repo = f.Bool("repo")](Ctx c) { return fn(c, pack, repo); },
            false};
  }
  if (kind == "guard-allow") {
    if (!d.GuardAllow) return missing(false);
    GuardAllowOpts o;
    o.Rule = f.Str("rule");
    o.For = durationOr(f.Str("for"), 1h);
    o.Repo = f.Str("repo");
    o.Branch = f.Str("branch");
    o.Path = f.Str("path");
    o.Note = f.Str("note");
    return {[fn = d.GuardAllow, o](Ctx c) { return fn(c, o); }, false};
  }
  if (kind == "guard-check") {
    if (!d.GuardCheck) return missing(true);
    return {[fn = d.GuardCheck, line = f.Str("command")](Ctx c) { return fn(c, line); }, true};
  }
  if (kind == "guard-report") {
    if (!d.GuardReport) return missing(true);
    return {[fn = d.GuardReport, since = durationOr(f.Str("since"), 168h)](Ctx c) { return fn(c, since); }, true};
  }
  const bool preview = !f.Bool("write");
  if (kind == "guard-install") {
    if (!d.GuardInstall) return missing(preview);
    GuardInstallOpts o;
    o.Host = f.Str("host");
    o.Intent = f.Str("intent");
    o.Project = f.Bool("project");
    o.Write = f.Bool("write");
    return {[fn = d.GuardInstall, o](Ctx c) { return fn(c, o); }, preview};
  }
  if (kind == "vaela-connect" || kind == "vaela-disconnect") {
    if (!d.VaelaConnect) return missing(preview);
    return {[fn = d.VaelaConnect, host = f.Str("host"), connect = kind == "vaela-connect", write = f.Bool("write")](
                Ctx c) { return fn(c, host, connect, write); },
            preview};
  }
  if (kind == "init") {
    if (!d.Init) return {notAvailable(title, "Init"), false};
    return {[fn = d.Init, folder = f.Str("project"), force = f.Bool("force")](Ctx c) { return fn(c, folder, force); },
            false};
  }
  if (kind.starts_with("zxm-")) {
    ZXMOpts o;
    o.Command = kind.substr(4);
    o.App = f.Str("app");
    o.Org = f.Str("org");
    o.Tenant = f.Str("tenant");
    o.File = f.Str("file");
    o.Platform = f.Str("platform");
    o.PhoneOnly = f.Bool("phone");
    o.Force = f.Bool("force");
    o.TakeOver = f.Bool("takeover");
    o.FromVersion = f.Int64("from", 0);
    o.Version = f.Int64("version", 0);
    const bool keep = o.Command == "catalog" || o.Command == "validate" || o.Command == "diff";
    if (!d.ZXM) return {notAvailable(title, "ZXM"), keep};
    return {[fn = d.ZXM, o](Ctx c) { return fn(c, o); }, keep};
  }
  return {ResultFn{}, false};
}

// The Velmora set-up's child takes over this terminal and asks its own questions; the
// card after it is the set-up check's.
Cmd handOverVelmoraSetup(Model& m, int back, const std::vector<std::string>& flags, const Deps& d) {
  handoff h;
  h.Title = "Set up Velmora";
  if (d.VelmoraSetupCmd) h.Cmd = [build = d.VelmoraSetupCmd, flags] { return build(flags); };
  h.After = d.VelmoraSetupCheck;
  h.Hint = "Restart Claude Code so it picks up the changes.";
  return handOver(m, h, back);
}

}  // namespace

sectionRun sectionRunOf(const Model& m) {
  const form* f = m.forms.form.get();
  if (!f) return {};
  auto [fn, keep] = sectionAction(*f, m.forms.formKind, m.deps(), f->title);
  return {std::move(fn), keep};
}

bool submitCloudForm(Model& m, Cmd& cmd) {
  const form* f = m.forms.form.get();
  if (!f) return false;
  const std::string kind = m.forms.formKind;
  if (kind == "velmora-setup") {
    const std::vector<std::string> flags = velmoraSetupFlags(*f);
    const int back = m.forms.formBack;
    dropForm(m);
    // While the child has the terminal no form is open: the screen behind it is the one
    // the form came from.
    m.nav.view = back;
    cmd = handOverVelmoraSetup(m, back, flags, m.deps());
    return true;
  }
  if (kind != "init" && !kind.starts_with("zxm-")) return false;
  const std::string title = f->title;
  sectionRun run = sectionRunOf(m);
  cmd = runSectionAction(m, title, std::move(run.fn), run.keep);
  return true;
}

Cmd submitSectionForm(Model& m) {
  form* f = m.forms.form.get();
  if (!f) return {};
  const std::string kind = m.forms.formKind;
  if (kind == "guard-allow" && f->Str("rule").empty()) {
    f->err = "Choose the rule to allow.";
    return {};
  }
  if (const sectionQuestion q = sectionFormQuestion(m); !q.prompt.empty() && !f->confirmed) {
    m.ix.confirm = inlineConfirm{q.prompt, q.verb, "Not now", std::make_shared<ModelStep>(confirmedSectionSubmit)};
    return {};
  }
  const std::string title = f->title;
  if (Cmd cmd; submitCloudForm(m, cmd)) return cmd;
  // The action holds copies of the values and of the services, never the form.
  sectionRun run = sectionRunOf(m);
  if (!run.fn) return {};
  return runSectionAction(m, title, std::move(run.fn), run.keep);
}

std::pair<Model, Cmd> confirmedSectionSubmit(Model m) {
  if (!m.forms.form) return {std::move(m), Cmd{}};
  // The mark lives on this form object only while the confirmed run is started, so that
  // a later submit of the same form asks again.
  std::shared_ptr<form> f = m.forms.form;
  f->confirmed = true;
  Cmd cmd = submitSectionForm(m);
  f->confirmed = false;
  return {std::move(m), std::move(cmd)};
}

}  // namespace tui
