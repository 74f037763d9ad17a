// The text document of `env`.
#include <filesystem>
#include <system_error>

#include "lib/text.h"
#include "platform/platform_scope.h"
#include "ui/docs_util.h"
#include "ui/redact.h"
#include "workspace/env_doc.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

// Works on the text alone: no disk access, and symbolic links are not followed. "/a/./b/../c/"
// becomes "/a/c". The loop stops at one character so that the root "/" survives.
std::string envDocCleanPath(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// An absolute path is only cleaned; another is joined to cwd first. An empty p gives cwd itself,
// and with an empty cwd a relative path stays relative.
std::string envDocAbsolute(const std::string& p, const std::string& cwd) {
  if (!p.empty() && p.front() == '/') return envDocCleanPath(p);
  return envDocCleanPath(fs::path(cwd) / p);
}

// p relative to cwd when it lies inside it; otherwise p as it was given.
std::string envDocInsideCwd(const std::string& p, const std::string& cwd) {
  if (cwd.empty()) return p;
  const std::string abs = envDocAbsolute(p, cwd);
  // The comparison is textual, so cwd must already have been through envDocCleanPath, as envDoc
  // ensures; a trailing slash would make equal directories differ.
  if (abs == cwd) return ".";
  // The slash at the end keeps siblings out: "/work/app2" is not inside "/work/app", while
  // "/work/app/tessarin.lock" is shown as "tessarin.lock". The root already ends in a slash, and a
  // second one would match nothing.
  const std::string prefix = cwd == "/" ? cwd : cwd + "/";
  if (abs.starts_with(prefix)) return abs.substr(prefix.size());
  return p;
}

// Expects the names that detectProjectType returns; "none" and any unknown name share the last
// text.
std::string_view envDocTypeText(std::string_view type) {
  if (type == "ios") return "iOS app";
  if (type == "android") return "Android app";
  if (type == "flutter") return "Flutter app";
  if (type == "multi") return "multi-platform app";
  return "no iOS, Android or Flutter app found";
}

ui::Row envDocFileRow(std::string label, const std::string& path, bool exists, const std::string& cwd) {
  ui::Row r{.label = std::move(label), .value = envDocInsideCwd(path, cwd), .has_mark = true};
  r.mark = exists ? ui::Level::OK : ui::Level::Warn;
  if (!exists) r.note = "· not found";
  return r;
}

}  // namespace

ui::Doc envDoc(const envInfo& e, const std::string& cwd_in) {
  std::string cwd = cwd_in;
  // The process's directory is used only when the caller gave none. If it cannot be read, cwd
  // stays empty and the file rows show their paths as given.
  if (cwd.empty()) {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    if (!ec) cwd = p.string();
  }
  // An empty cwd must not be cleaned: it would turn into "." and no longer count as unknown in
  // envDocInsideCwd.
  if (!cwd.empty()) cwd = envDocCleanPath(cwd);
  const std::string dir = envDocAbsolute(e.project_dir, cwd);
  std::string base = fs::path(dir).filename().string();
  // The root directory has no last component, so its full path "/" serves as the title instead of
  // an empty one.
  if (base.empty()) base = dir;

  ui::Doc doc;
  doc.Add(ui::Title{.text = base, .detail = std::string(envDocTypeText(e.project_type)), .facts = e.os + "/" + e.arch});

  ui::Section app{.title = "App project"};
  app.rows.push_back({.label = "Directory", .value = dir, .path = true});
  app.rows.push_back(envDocFileRow("Lockfile", e.lockfile, e.lock_exists, cwd));
  app.rows.push_back(envDocFileRow("Vendor", e.vendor_dir, e.vendor_exists, cwd));
  // What the project's files, its lock file and the token say: no control characters.
  if (e.app_ids && !e.app_ids->ios.empty()) app.rows.push_back({.label = "iOS app", .value = ui::Printable(e.app_ids->ios)});
  if (e.app_ids && !e.app_ids->android.empty()) {
    app.rows.push_back({.label = "Android app", .value = ui::Printable(e.app_ids->android)});
  }
  doc.Add(std::move(app));

  if (e.runtime) {
    const envRuntime& rt = *e.runtime;
    ui::Row row{.label = "Package", .value = ui::Printable(rt.package + " " + rt.version)};
    // Emptiness is tested on the Printable text, so a channel that shows as nothing also reads
    // "latest".
    std::string channel = ui::Printable(rt.channel);
    row.note = "· " + ui::joinNonEmpty(" · ", {ui::Printable(rt.variant), channel.empty() ? "latest" : channel});
    doc.Add(ui::Section{.title = "Runtime", .rows = {std::move(row)}});
  }

  ui::Row signed_in{.label = "Signed in", .has_mark = true};
  if (e.auth.logged_in) {
    std::string email = ui::Printable(e.auth.email), plan = ui::Printable(e.auth.plan);
    // A session can be signed in without a known email; "yes" then keeps the row from having an
    // empty value.
    signed_in.value = email.empty() ? "yes" : email;
    if (!plan.empty()) signed_in.note = "· " + plan;
    signed_in.mark = ui::Level::OK;
  } else {
    signed_in.value = "no";
    signed_in.note = "· tessarin login";
    signed_in.mark = ui::Level::Warn;
  }
  doc.Add(ui::Section{.title = "Account", .rows = {std::move(signed_in)}});

  doc.Add(ui::Section{.title = "Paths",
                      .rows = {{.label = "Cache", .value = e.cache_dir, .path = true},
                               {.label = "Config", .value = e.config_dir, .path = true}}});
  return doc;
}

}  // namespace workspace
