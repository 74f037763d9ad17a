#include "facts/facts.h"

#include "lib/files.h"
#include "lib/json.h"

namespace facts {

namespace {
// The consent record is three short members; anything larger is not one.
constexpr std::size_t kConsentLimit = 64 * 1024;
}  // namespace

std::string ConsentPath(const std::string& home) { return home + "/.tessarin/guard/consent.json"; }

bool FactsOn(const std::string& home) {
  lib::FileText f = lib::ReadRegularFile(ConsentPath(home), kConsentLimit);
  if (f.error) return false;
  auto v = lib::json::Parse(f.text);
  if (!v || !v->is_object()) return false;
  std::int64_t tier = 0, version = 0;
  if (lib::json::Read(*v, "tier", tier) || lib::json::Read(*v, "version", version)) return false;
  return tier == 2 && (version == 1 || version == 2);
}

std::string FactsOutboxIfOn(const std::string& home) {
  return FactsOn(home) ? home + "/.tessarin/guard/outbox" : std::string();
}

}  // namespace facts
