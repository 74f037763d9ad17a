// Session facts: what of them the telemetry upload needs so far, the person's saved
// consent and the outbox it opens.
#pragma once

#include <string>

namespace facts {

// <home>/.tessarin/guard/consent.json.
std::string ConsentPath(const std::string& home);
// Whether the saved consent turns facts on: tier 2 with version 1 or 2. A missing,
// unreadable or invalid file is off.
bool FactsOn(const std::string& home);
// <home>/.tessarin/guard/outbox when facts are on, else "".
std::string FactsOutboxIfOn(const std::string& home);

}  // namespace facts
