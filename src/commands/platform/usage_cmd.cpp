// tessarin usage
#include <fmt/format.h>

#include "auth/auth_errors.h"
#include "auth/fresh_claims.h"
#include "auth/manager.h"
#include "billing/client.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "commands/platform/door.h"
#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/text.h"
#include "lib/timefmt.h"
#include "platform/platform_api.h"
#include "platform/usage_doc.h"
#include "platform/usage_report.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/redact.h"

namespace platformcmd {
using namespace cli;

namespace {

// Targets of the command's flags. They live in a static object because the flag parser writes to
// them after newUsageCmd has returned.
struct UsageOptions {
  std::string period;
  std::string org;
};
UsageOptions& UsageCmdOptions() {
  static UsageOptions o;
  return o;
}

using lib::json::Value;

// Refreshes the plan claims, settles the organisation, fetches the report and prints it as JSON or
// as a document. The refresh comes first so that the report is fetched with the fresh claims in
// place.
lib::Error runUsage(lib::cmd::Command& c) {
  // The sign-in service and the billing API share the base; nothing goes out over plain
  // http, not even the claim refresh.
  if (lib::Error e = auth::requireSecureBase(config::APIURL())) return e;
  // The refresh and the report share this limit, so a refresh of 15 seconds leaves about 30 for
  // the report.
  platform::Deadline limit(std::chrono::seconds(45));
  std::stop_token stop = limit.Token();
  // The result only says whether a refresh happened. A false value doesn't stop the command; it is
  // passed on in the JSON.
  bool refreshed = auth::ensureFreshClaims(stop);
  // --org when given, else TESSARIN_ORG_ID when not blank, else the sign-in's.
  std::string org, source = "--org";
  if (lib::cmd::Flag* f = c.Flags().Lookup("org"); f && f->changed) {
    // An explicit --org "" ends here with an empty organisation and never reaches the variable, so
    // the sign-in's organisation applies.
    org = std::string(lib::TrimSpace(f->value()));
  } else if (auto v = config::EnvLookup()("TESSARIN_ORG_ID")) {
    org = std::string(lib::TrimSpace(*v));
    // Kept in step with org, so that a refused value is reported under the name the user set.
    source = "TESSARIN_ORG_ID";
  }
  if (lib::Error e = platform::checkHeaderValue(org, source)) return e;
  auto rep = platform::fetchUsageReport(stop, org, UsageCmdOptions().period);
  if (!rep) return rep.error();
  // Only the JSON form shows this; the document below is built from rep->doc.
  rep->json["claims_refreshed"] = refreshed;
  if (Opts().format == "json") {
    // With an active UI the JSON goes through it; otherwise it is written straight to the
    // command's output with a final newline.
    if (ui::UI* u = ui::Current()) return u->PrintJSON(rep->json);
    return c.OutOrStdout().Write(lib::json::Dump(rep->json, lib::json::kIndented) + "\n");
  }
  return ui::renderDoc(platform::usageDoc(rep->doc));
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newUsageCmd() {
  auto c = std::make_unique<lib::cmd::Command>("usage", "Show plan usage, limits and Orvi meters");
  c->long_help =
      "Shows your organization's current billing period: the plan, what it costs so far,\n"
      "the limits on projects, apps and seats, the Orvi entitlements and the Orvi cloud\n"
      "chat meters. Plan claims older than 5 minutes are refreshed first. Needs you to be\n"
      "signed in and network access. The organization comes from your sign-in unless\n"
      "--org or TESSARIN_ORG_ID names another.";
  c->example = "  tessarin usage\n  tessarin usage --json\n  tessarin usage --org org_acme_xyz";
  c->args = lib::cmd::NoArgs();
  c->annotations["supports_json"] = "true";
  c->run = [](lib::cmd::Command& cmd, const lib::cmd::Args&) { return runUsage(cmd); };
  auto& f = c->LocalFlagsOwn();
  f.String(&UsageCmdOptions().period, "period", "", "", "Billing period for the Orvi meters (default: the current period)");
  f.String(&UsageCmdOptions().org, "org", "", "", "Organization ID (env: TESSARIN_ORG_ID; default: the org in your sign-in)");
  return c;
}

}  // namespace platformcmd
