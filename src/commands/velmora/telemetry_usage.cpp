// The person's own numbers for status: the token step of the headers helper (which may
// rotate the credential and refreshes the arm), then the usage request, 75 s in all.
#include "commands/velmora/telemetry.h"
#include "lib/deadline.h"
#include "velmoratelemetry/experiment.h"

namespace velmoracmd {

namespace {

constexpr std::chrono::milliseconds kUsageLimit{75'000};
constexpr int kUsageDays = 7;

}  // namespace

telemetryUsageJSON fetchTelemetryUsage(std::stop_token stop, const std::string& home) {
  // The token step and the usage request draw on this one limit: if the first takes 20 s, 55 s are
  // left for the second.
  lib::Deadline limit(stop, kUsageLimit);
  const std::string cred_path = velmoratelemetry::CredentialPath(home);
  auto cred = velmoratelemetry::LoadCredential(cred_path);
  // A credential that cannot be loaded and one without a refresh token both count as off, before
  // any request is made.
  if (!cred || cred->RefreshToken().empty()) return usageOff();
  telemetryUsageJSON u;
  u.Days = kUsageDays;
  // The limit's token also follows the caller's stop, so only a stop the caller did not ask for
  // means that time ran out.
  auto timed_out = [&] { return limit.Token().stop_requested() && !stop.stop_requested(); };

  velmoratelemetry::Helper h;
  h.cred_path = cred_path;
  h.arm_file = velmoratelemetry::ArmPath(home);
  h.client = telemetryOps().http_client();
  auto token = h.Run(limit.Token());
  if (!token) {
    u.Reason = usageReason(token.error(), true, timed_out());
    return u;
  }
  velmoratelemetry::SelfUsage self;
  // The helper may have rotated the credential since it was loaded, so the old copy supplies only
  // the base address.
  if (lib::Error e = velmoratelemetry::FetchSelf(limit.Token(), h.client, cred->APIBase(), *token, kUsageDays, self)) {
    u.Reason = usageReason(e, false, timed_out());
    return u;
  }
  u.Available = true;
  u.From = self.from;
  u.To = self.to;
  u.Sessions = self.completed_sessions;
  u.Tokens = telemetryUsageJSON::tokens{self.tokens.input, self.tokens.output, self.tokens.cache_read,
                                        self.tokens.cache_creation};
  // Millionths of a dollar become dollars: 2500000 gives 2.5.
  if (self.estimated_cost_micro_usd > 0) u.APIEquivalentUSD = static_cast<double>(self.estimated_cost_micro_usd) / 1e6;
  return u;
}

}  // namespace velmoracmd
