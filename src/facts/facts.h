// Session facts: the person's consent, the removal of everything the facts keep on this
// machine, and the small atomic writer every facts state file goes through. The rules
// are in derive.h, the record in record.h, the state on disk in state.h and the agents'
// hook handlers in hooks.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "lib/error.h"
#include "lib/timefmt.h"

namespace facts {

// ~/.tessarin/guard/consent.json: tier 2 is the only tier written; version 2 is the
// current field list, 1 the earlier one without the context-size field.
struct FactsConsent {
  int tier = 0;
  int version = 0;
  lib::Time at;

  // Facts are derived and finished into the outbox: tier 2, version 1 or 2.
  bool On() const { return tier == 2 && (version == 1 || version == 2); }
  // The person agreed to the current field list: tier 2, version 2.
  bool Current() const { return tier == 2 && version == 2; }
};

// <home>/.tessarin/guard/consent.json.
std::string ConsentPath(const std::string& home);
// The saved record; a missing, unreadable or invalid file is the zero record (off).
FactsConsent LoadFactsConsent(const std::string& home);
// Writes tier 2, version 2 agreed at now (in UTC), after making sure the salt exists.
lib::Error SaveFactsConsent(const std::string& home, const lib::Time& now);

struct Removed {
  bool consent = false;
  bool salt = false;
  std::vector<std::string> dirs;  // "facts/", "outbox/", in that order
};
// Deletes the consent, the salt, and the facts and outbox directories with everything
// in them. Stops at the first failure other than a missing file, reporting what it
// removed until then.
lib::Result<Removed> RemoveFacts(const std::string& home);

// The facts' own state writer: a temporary file in the same directory, exactly `mode`,
// then one rename over path, never through a symbolic link at path. On failure the old
// file stays as it was and no temporary file is left.
lib::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool replace = true);

// Whether the saved consent turns facts on (FactsConsent::On).
bool FactsOn(const std::string& home);
// <home>/.tessarin/guard/outbox when facts are on, else "".
std::string FactsOutboxIfOn(const std::string& home);

}  // namespace facts
