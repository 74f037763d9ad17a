/*
 * Turns sign-in data into UI documents: one describes the user from token claims, the other
 * describes the stored tokens and how loading them went. Both return blocks for a caller to draw
 * and print nothing themselves. Optional facts add a row or section only when they are present, so
 * the layout varies with the input. The status document gets its expiry wording from
 * expiresDescription, which takes the current time as an argument.
 */
#include "account/auth_docs.h"

#include <time.h>

#include <fmt/format.h>

#include "auth/store.h"
#include "lib/text.h"
#include "platform/platform_orgnames.h"
#include "platform/platform_scope.h"
#include "ui/docs_util.h"
#include "ui/redact.h"

namespace account {

ui::Doc whoamiDoc(const auth::UserInfo& info, bool claims_refreshed) {
  // Every field is a claim of the token, written by the sign-in service: shown without
  // control characters.
  std::string org = ui::Printable(platform::displayOrgName(info.OrgName, info.OrgID));
  // An empty email is allowed: the headline then reads "Signed in", while the detail still carries
  // whichever of org and tier are set.
  std::string email = ui::Printable(info.Email);
  std::string name = ui::Printable(info.Name), tier = ui::Printable(info.OrgTier);
  ui::Doc doc;
  doc.Add(ui::Status{.level = ui::Level::OK,
                     .state = email.empty() ? "Signed in" : email,
                     .detail = ui::joinNonEmpty(" · ", {org, tier})});
  ui::Section account{.title = "Account"};
  if (!name.empty()) account.rows.push_back({.label = "Name", .value = name});
  if (!org.empty()) account.rows.push_back({.label = "Org", .value = org});
  // The refresh note hangs on the plan row, so with an empty tier claims_refreshed has no visible
  // effect.
  if (!tier.empty()) {
    account.rows.push_back({.label = "Plan", .value = tier, .note = claims_refreshed ? "· refreshed just now" : ""});
  }
  account.rows.push_back({.label = "User ID", .value = ui::Printable(info.ID)});
  doc.Add(std::move(account));
  if (!info.RuntimeVariants.empty()) {
    bool lab = false;
    std::string joined;
    for (const std::string& v : info.RuntimeVariants) {
      // Compared without regard to case and on the raw claim, so "Lab" also turns the note on,
      // while the joined text keeps the claim's own spelling.
      if (lib::EqualFold(v, "lab")) lab = true;
      joined += (joined.empty() ? "" : ", ") + ui::Printable(v);
    }
    doc.Add(ui::Section{.title = "Runtime",
                        .rows = {{.label = "Variants", .value = joined, .note = lab ? "· lab enabled" : ""}}});
  }
  return doc;
}

// Describes the time left in its largest whole unit, dropping the remainder: 30 seconds gives "in
// 0m", 90 minutes "in 1h", and 47 hours "in 1d" plus the date. An expiry equal to now already
// counts as expired.
std::string expiresDescription(const lib::Time& expiry, std::chrono::system_clock::time_point now) {
  auto d = expiry.Sys() - std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  if (d <= std::chrono::nanoseconds(0)) return "expired";
  if (d < std::chrono::hours(1)) return fmt::format("in {}m", std::chrono::duration_cast<std::chrono::minutes>(d).count());
  if (d < std::chrono::hours(24)) return fmt::format("in {}h", std::chrono::duration_cast<std::chrono::hours>(d).count());
  auto days = std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
  lib::CivilTime c = expiry.Civil();
  // The zone's abbreviation when the expiry is written in the local zone's offset of
  // that moment; otherwise the numeric offset.
  std::string zone;
  time_t t = static_cast<time_t>(expiry.UnixSeconds());
  struct tm local {};
  // localtime_r applies the offset in force at the expiry, not today's, so a daylight-saving
  // change in between is respected. Zones whose abbreviation is itself a signed number take the
  // numeric branch, which gives them one uniform format.
  if (localtime_r(&t, &local) && local.tm_gmtoff == expiry.Offset().count() && local.tm_zone &&
      local.tm_zone[0] && local.tm_zone[0] != '+' && local.tm_zone[0] != '-') {
    zone = local.tm_zone;
  } else {
    long off = static_cast<long>(expiry.Offset().count());
    char sign = off < 0 ? '-' : '+';
    // The sign is taken first and the value made positive, because division and remainder of a
    // negative offset would put a minus in both parts. For example, -12600 seconds becomes 12600,
    // then 3 hours and 30 minutes, written "-0330".
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("in {}d ({:04}-{:02}-{:02} {:02}:{:02} {})", days, c.year, c.month, c.day, c.hour, c.minute,
                     zone);
}

ui::Doc authStatusDoc(const std::optional<auth::StoredTokens>& tokens, const auth::LoadStatus& st) {
  // Read once, so the headline and the Access row describe the expiry against the same instant.
  auto now = std::chrono::system_clock::now();
  // Signed in means only that an access token is stored. An expired one still counts, and the
  // detail then reads "access token expired". Later uses of tokens rely on these two flags having
  // checked the optional.
  bool signed_in = tokens && !tokens->AccessToken.empty();
  bool has_expiry = tokens && !tokens->ExpiresAt.IsZero();
  ui::Doc doc;
  if (signed_in) {
    doc.Add(ui::Status{.level = ui::Level::OK,
                       .state = "Signed in",
                       .detail = has_expiry ? "access token " + expiresDescription(tokens->ExpiresAt, now) : ""});
  } else {
    doc.Add(ui::Status{.level = ui::Level::None, .state = "Signed out", .detail = "tessarin login"});
  }
  // Added whether or not a token was found, so a signed-out user can still see which file, source
  // or keyring step was involved.
  ui::Section storage{.title = "Storage"};
  storage.rows.push_back({.label = "Credentials", .value = auth::CredentialsPath(), .path = true});
  storage.rows.push_back({.label = "File",
                          .value = st.FileExists ? "present" : "missing",
                          .mark = st.FileExists ? ui::Level::OK : ui::Level::Err,
                          .has_mark = true});
  if (!st.FileError.empty()) {
    storage.rows.push_back(
        {.label = "File error", .value = ui::Printable(st.FileError), .mark = ui::Level::Err, .has_mark = true});
  }
  storage.rows.push_back({.label = "Loaded from",
                          .value = st.Source.empty() ? "(none)" : st.Source,
                          .note = st.KeyringTried ? "· keyring tried" : "· keyring not tried"});
  if (!st.KeyScheme.empty()) storage.rows.push_back({.label = "Key scheme", .value = st.KeyScheme});
  if (!st.KeyringError.empty()) {
    storage.rows.push_back(
        {.label = "Keyring error", .value = ui::Printable(st.KeyringError), .mark = ui::Level::Warn, .has_mark = true});
  }
  doc.Add(std::move(storage));
  if (signed_in) {
    // States only whether each token exists; the token text itself never enters the document.
    ui::Section toks{.title = "Tokens"};
    toks.rows.push_back({.label = "Access",
                         .value = "present",
                         .note = has_expiry ? "· " + expiresDescription(tokens->ExpiresAt, now) : "",
                         .mark = ui::Level::OK,
                         .has_mark = true});
    if (!tokens->RefreshToken.empty()) {
      toks.rows.push_back({.label = "Refresh", .value = "present", .mark = ui::Level::OK, .has_mark = true});
    } else {
      toks.rows.push_back({.label = "Refresh",
                           .value = "none",
                           .note = "· sign in again when it expires",
                           .mark = ui::Level::Warn,
                           .has_mark = true});
    }
    doc.Add(std::move(toks));
  }
  return doc;
}

}  // namespace account
