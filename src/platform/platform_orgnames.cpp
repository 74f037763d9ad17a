/*
 * Keeps organisation names by id in one process-wide map backed by a JSON file. Lookup and store
 * both take the mutex, load the file on first use and then work on the map. Names pass through
 * ui::Printable on their way in, from the file as well as from callers.
 */
#include "platform/platform_orgnames.h"

#include <map>
#include <mutex>

#include "auth/org_display.h"
#include "config/config.h"
#include "lib/json.h"
#include "lib/text.h"
#include "secretfile/secretfile.h"
#include "ui/redact.h"

namespace platform {

namespace {

struct Cache {
  std::mutex mu;
  std::map<std::string, std::string> names;
  bool loaded = false;
};

Cache& TheCache() {
  static Cache c;
  return c;
}

// The caller holds the lock.
void LoadLocked(Cache& c) {
  if (c.loaded) return;
  c.loaded = true;  // a failed load is not retried
  std::string path = orgNamesPath();
  if (path.empty()) return;
  auto v = lib::json::ParseFile(path);
  if (!v || !v->is_object()) return;
  // Every value is checked before the first is taken, so one that is no string rejects the file
  // whole and leaves no half-loaded map.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return;
  }
  for (auto it = v->begin(); it != v->end(); ++it) {
    c.names.try_emplace(it.key(), ui::Printable(it.value().get<std::string>()));
  }
}

}  // namespace

std::string orgNamesPath() {
  auto home = config::HomeDir();
  if (!home) return {};
  return *home + "/.tessarin/cache/org-names.json";
}

std::string displayOrgName(const std::string& name, const std::string& id) {
  Cache& c = TheCache();
  {
    std::lock_guard lock(c.mu);
    LoadLocked(c);
    auto it = c.names.find(std::string(lib::TrimSpace(id)));
    if (it != c.names.end() && !it->second.empty()) return it->second;
  }
  return auth::DisplayOrgName(name, id);
}

void rememberOrgName(const std::string& id, const std::string& raw) {
  std::string name = ui::Printable(raw);
  if (id.empty() || name.empty()) return;
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  LoadLocked(c);
  auto it = c.names.find(id);
  if (it != c.names.end() && it->second == name) return;
  c.names[id] = name;
  std::string path = orgNamesPath();
  if (path.empty()) return;
  lib::json::Map m;
  // The file is replaced, so the whole map goes in; writing just the new name would drop the
  // others.
  for (const auto& [k, v] : c.names) m[k] = v;
  if (!secretfile::MkdirAllPrivate(path.substr(0, path.rfind('/')))) return;
  (void)secretfile::WriteAtomicPrivate(path, lib::json::Dump(lib::json::FromMap(std::move(m))));
}

void resetOrgNamesForTest() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  c.names.clear();
  // Makes the next lookup or store read the file again.
  c.loaded = false;
}

}  // namespace platform
