// The document of `config show`.
#include <algorithm>

#include "workspace/config_doc.h"
#include "ui/redact.h"
#include "ui/textfmt.h"

namespace workspace {

namespace {

// A row of a project section: left out when its value shows as nothing.
void configDocRow(std::vector<ui::Row>& rows, std::string label, const std::optional<std::string>& value) {
  // An unset value adds no row. Set values are judged only after Printable has run, so a string
  // that it reduces to nothing is dropped too, and no label stands without a value.
  if (!value) return;
  std::string shown = ui::Printable(*value);
  if (!shown.empty()) rows.push_back({.label = std::move(label), .value = std::move(shown)});
}
// Turns the number into text and hands it to the string overload; the explicit
// optional<std::string> is what selects that one. A port of 8080 becomes "8080", and a port set to
// 0 still gets a row, since only an unset value is skipped.
void configDocRow(std::vector<ui::Row>& rows, std::string label, const std::optional<int>& value) {
  if (value) configDocRow(rows, std::move(label), std::optional<std::string>(std::to_string(*value)));
}

// Takes the rows already filtered by configDocRow, so a section that is present in the settings
// but has nothing to show gets no heading either. "Mock" becomes the title "Mock · project".
void configDocProjectSection(ui::Doc& doc, std::string title, std::vector<ui::Row> rows) {
  if (rows.empty()) return;
  doc.Add(ui::Section{.title = std::move(title) + " · project", .rows = std::move(rows)});
}

}  // namespace

// Builds the document from the report alone, reading no files or environment. Sections are added
// in display order: files, appearance, platform, the project's own sections, then the hint on
// precedence.
ui::Doc configDoc(const configShowJSON& r) {
  ui::Doc doc;
  using ui::Printable;

  ui::Section files{.title = "Config files"};
  files.rows.push_back({.label = "Directory", .value = Printable(r.cwd), .path = true});
  // The four branches run from the best case down, and their order matters: a loaded file wins,
  // then a file that was ignored with a reason, then a root without a usable file. Only an empty
  // project_root reaches the last branch, which points to the command that creates a project.
  if (!r.project_root.empty() && r.loaded) {
    files.rows.push_back({.label = "App project", .value = Printable(r.config_path), .path = true});
  } else if (!r.project_root.empty() && !r.project_ignored.empty()) {
    // The file is there but was not used: say why, or its settings seem to vanish.
    files.rows.push_back({.label = "App project",
                          .value = Printable(r.project_ignored_path.empty() ? r.project_root : r.project_ignored_path),
                          .note = "· ignored: " + Printable(r.project_ignored),
                          .path = true});
  } else if (!r.project_root.empty()) {
    files.rows.push_back(
        {.label = "App project", .value = Printable(r.project_root), .note = "· no config.yaml", .path = true});
  } else {
    files.rows.push_back(
        {.label = "App project", .value = "none", .note = "· no .tessarin/ here or above · run tessarin init"});
  }
  // With no known path for the user's file there is no row at all. Otherwise the note tells three
  // states apart: loaded gives no note, not loaded without a reason reads as not created, and a
  // reason is shown as given.
  if (!r.user_config_path.empty()) {
    files.rows.push_back({.label = "User",
                          .value = Printable(r.user_config_path),
                          .note = r.user_loaded            ? ""
                                  : r.user_ignored.empty() ? "· not created yet"
                                                           : "· ignored: " + Printable(r.user_ignored),
                          .path = true});
  }
  doc.Add(std::move(files));

  // Borrows its setting from the report by pointer. That holds because r outlives this call and is
  // not changed while the list is in use.
  struct Shown {
    const char* label;
    const resolvedSetting* s;
  };
  // Theme and mode may be absent, but motion is added unconditionally, so the list is never empty
  // and the Appearance section has at least one row.
  std::vector<Shown> appearance;
  if (r.theme) appearance.push_back({"theme", &*r.theme});
  if (r.mode) appearance.push_back({"mode", &*r.mode});
  appearance.push_back({"motion", &r.motion});
  // A first pass finds the widest value so that the second can pad them all alike: with values 4
  // and 7 columns wide, both take 7 and the sources line up. The width is measured on the
  // Printable text because that is what gets padded.
  int widest = 0;
  for (const Shown& a : appearance) widest = std::max(widest, ui::Width(Printable(a.s->value)));
  ui::Section look{.title = "Appearance"};
  for (const Shown& a : appearance) {
    std::string note = "  " + Printable(a.s->source);
    // A file's path is on the rows above; a flag or a variable is named here.
    if (!a.s->from.empty() && a.s->source != "project" && a.s->source != "user") note += " " + Printable(a.s->from);
    look.rows.push_back({.label = a.label,
                         .value = ui::Pad(Printable(a.s->value), widest),
                         .note = std::move(note),
                         .strong = std::string_view(a.label) == "theme"});
  }
  doc.Add(std::move(look));

  if (r.platform && !r.platform->Empty()) {
    ui::Section plat{.title = "Platform"};
    auto add = [&](const char* label, const std::string& value, const std::string& from) {
      if (value.empty()) return;
      // The test for an empty path is needed: without it an identifier with an empty origin would
      // equal an unknown user path and be marked as the user's. Whatever does not match the user's
      // file is marked as the project's.
      const bool from_user = !r.user_config_path.empty() && from == r.user_config_path;
      plat.rows.push_back({.label = label, .value = Printable(value), .note = from_user ? "  user" : "  project"});
    };
    add("org", r.platform->org, r.platform->org_from);
    add("tenant", r.platform->tenant, r.platform->tenant_from);
    add("project", r.platform->project, r.platform->project_from);
    doc.Add(std::move(plat));
  }

  // The collector sets project only when a project file was loaded. Its ui part gets no section
  // here, since the Appearance rows already show the settings that won.
  if (r.project) {
    if (const auto& m = r.project->mock) {
      std::vector<ui::Row> rows;
      configDocRow(rows, "host", m->host);
      configDocRow(rows, "port", m->port);
      configDocRow(rows, "scenario", m->scenario);
      configDocRow(rows, "vendor", m->vendor);
      configDocProjectSection(doc, "Mock", std::move(rows));
    }
    if (const auto& l = r.project->local) {
      std::vector<ui::Row> rows;
      configDocRow(rows, "host", l->host);
      configDocRow(rows, "port", l->port);
      configDocRow(rows, "domain", l->domain);
      configDocProjectSection(doc, "Local", std::move(rows));
    }
    if (const auto& rc = r.project->receiver) {
      std::vector<ui::Row> rows;
      configDocRow(rows, "host", rc->host);
      configDocRow(rows, "port", rc->port);
      configDocRow(rows, "out", rc->out);
      configDocProjectSection(doc, "Receiver", std::move(rows));
    }
    if (const auto& s = r.project->scenarios) {
      std::vector<ui::Row> rows;
      configDocRow(rows, "dir", s->dir);
      configDocProjectSection(doc, "Scenarios", std::move(rows));
    }
  }

  doc.Add(ui::Hint{"Order: flag > env > project > user > default · change appearance in the TUI under Settings"});
  return doc;
}

}  // namespace workspace
