// The usage report of the current billing period, read from the billing API: the
// record `usage --json` prints and the document the text output and the interface's
// usage card show.
#pragma once

#include <stop_token>
#include <string>

#include "lib/error.h"
#include "lib/json.h"
#include "platform/usage_doc.h"

namespace platform {

struct UsageReport {
  lib::json::Value json;
  usageJSON doc;
};

// The report for organisation `requested` (blank: the sign-in's) and `period` (blank:
// the current one). Not signed in: KQ-AUTH-001; no organisation: KQ-USAGE-001; billing
// failures coded as mapBillingErr codes them.
lib::Result<UsageReport> fetchUsageReport(std::stop_token stop, const std::string& requested, const std::string& period);

// A billing API failure as the coded error the usage command shows.
lib::Error mapBillingErr(const lib::Error& err);

}  // namespace platform
