// Consent, removal and the atomic writer of the facts' state files.
#include "facts/facts.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "facts/internal.h"
#include "facts/state.h"
#include "lib/files.h"
#include "lib/json.h"

namespace facts {

namespace {
// The consent record is three short members; anything larger is not one.
constexpr std::size_t kConsentLimit = 64 * 1024;

std::string GuardDir(const std::string& home) { return home + "/.tessarin/guard"; }

// Deletes one file; a missing one is no error.
lib::Error RemoveFile(const std::string& path, bool& removed) {
  removed = false;
  if (::unlink(path.c_str()) == 0) {
    removed = true;
    return {};
  }
  if (errno == ENOENT) return {};
  return lib::Err("remove " + path + ": " + lib::ErrnoText(errno));
}
}  // namespace

std::string ConsentPath(const std::string& home) { return GuardDir(home) + "/consent.json"; }

FactsConsent LoadFactsConsent(const std::string& home) {
  lib::FileText f = lib::ReadRegularFile(ConsentPath(home), kConsentLimit, /*no_links=*/true);
  if (f.error) return {};
  auto v = lib::json::Parse(f.text);
  if (!v || !v->is_object()) return {};
  FactsConsent c;
  std::string at;
  // Read reports a member of the wrong type as an error, and one such member turns the whole
  // record into the zero record, so a damaged file means facts are off.
  if (lib::json::Read(*v, "tier", c.tier) || lib::json::Read(*v, "version", c.version) ||
      lib::json::Read(*v, "at", at))
    return {};
  // A record without a time is still accepted and keeps the default one; a time that does not
  // parse discards the record.
  if (!at.empty()) {
    auto t = lib::ParseRFC3339(at);
    if (!t) return {};
    c.at = *t;
  }
  return c;
}

lib::Error SaveFactsConsent(const std::string& home, const lib::Time& now) {
  if (lib::Error e = EnsurePrivateDir(GuardDir(home))) return e;
  // The salt comes before the consent file, so a failure here leaves no new consent behind without
  // a salt to hash with.
  if (lib::Error e = EnsureFactsSalt(home)) return e;
  std::string text = "{\"tier\":2,\"version\":2,\"at\":";
  AppendTime(text, now.UTC());
  text += "}\n";
  return WriteFileAtomic(ConsentPath(home), text, 0600);
}

lib::Result<Removed> RemoveFacts(const std::string& home) {
  Removed r;
  // Consent goes first: if a later step fails, the facts are already switched off.
  if (lib::Error e = RemoveFile(ConsentPath(home), r.consent)) return lib::Fail(e);
  if (lib::Error e = RemoveFile(FactsSaltPath(home), r.salt)) return lib::Fail(e);
  for (const char* name : {"facts", "outbox"}) {
    std::string dir = GuardDir(home) + "/" + name;
    std::error_code ec;
    // symlink_status looks at the name itself, so a link is found even when its target is gone,
    // and remove_all then deletes the link and not what it points to.
    auto st = std::filesystem::symlink_status(dir, ec);
    if (ec || !std::filesystem::exists(st)) continue;
    std::filesystem::remove_all(dir, ec);
    if (ec) return lib::Fail(lib::Err("remove " + dir + ": " + ec.message()));
    r.dirs.push_back(std::string(name) + "/");
  }
  return r;
}

lib::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool replace) {
  // These options are shared by the callers of this wrapper; only the mode and whether an existing
  // file may be replaced vary.
  lib::AtomicWriteOptions o;
  o.mode = mode;
  o.exact_mode = true;
  o.refuse_link = true;
  o.replace = replace;
  return lib::WriteFileAtomic(path, data, o);
}

bool FactsOn(const std::string& home) { return LoadFactsConsent(home).On(); }

std::string FactsOutboxIfOn(const std::string& home) { return FactsOn(home) ? OutboxDir(home) : std::string(); }

}  // namespace facts
