// Sign-in and registry failures of the install commands as coded errors, the transfer
// view of the full-screen interface, and the path and count texts the commands share.
#include <fmt/format.h>

#include <filesystem>

#include "auth/deviceflow.h"
#include "auth/manager.h"
#include "cli/errors.h"
#include "commands/install/install.h"
#include "config/config.h"
#include "lib/text.h"
#include "ui/redact.h"

namespace installcmd {
using namespace cli;

namespace {

// The base without user information, query and fragment.
std::string ShownBase(const std::string& base) {
  std::string s = ui::SafeURL(base);
  return s.substr(0, s.find_first_of("?#"));
}

}  // namespace

void announceTransfers(const TransferCallback& cb, const std::string& pkg, const std::vector<registry::Artifact>& artifacts) {
  if (!cb) return;
  for (const auto& a : artifacts) cb(pkg, a.ID, 0, a.SizeBytes);
}

std::string registryDetail(const std::string& base, const lib::Error& err) {
  if (config::APIURLOverride().empty()) return ui::SafeErr(err);
  return fmt::format("Registry: {} (from {})\n{}", ShownBase(base), "TESSARIN_API_URL", ui::SafeErr(err));
}

lib::Error mapRegistryError(const std::string& base, const lib::Error& err) {
  if (!err) return {};
  if (const auto* re = err.As<registry::RequestError>()) {
    auto [code, hint] = registryFailure(*re);
    if (code != "KQ-REG-500") return err;
    return NewTransientError("KQ-REG-500", registry::userFacingRequestError(*re))
        .WithDetail(registryFailureDetail(*re))
        .WithHint(hint)
        .WithCause(err);
  }
  auto make = [&](const char* code, const char* title, const char* hint) {
    return NewUserError(code, title).WithDetail(registryDetail(base, err)).WithHint(hint).WithCause(err);
  };
  if (err.Matches(registry::ErrSigningKeyNotPinned()))
    return make("KQ-SUPPLY-001", "This CLI build doesn't trust the registry signing key.",
                "tessarin update   # a newer release ships the current signing keys");
  if (err.Matches(registry::ErrManifestNotSigned()))
    return make("KQ-SUPPLY-002", "Registry manifest is not signed.",
                "refuse to install unsigned manifests; contact support if this persists");
  if (err.Matches(registry::ErrSignatureInvalid()))
    return make("KQ-SUPPLY-003", "Registry manifest signature is invalid.",
                "do not install \u2014 possible tampering; contact support");
  if (err.Matches(registry::ErrManifestExpired()) || err.Matches(registry::ErrManifestNotYetValid()))
    return make("KQ-SUPPLY-004", "Registry manifest is outside its validity window.",
                "retry in a few minutes or contact support");
  if (err.Message().find("manifest verification failed") != std::string::npos)
    return make("KQ-SUPPLY-003", "Registry manifest could not be verified.", "upgrade tessarin or contact support");
  return NewTransientError("KQ-NET-003", "Couldn't reach the artifact registry.")
      .WithDetail(registryDetail(base, err))
      .WithHint("check your network and try again, or tessarin auth status if it persists")
      .WithCause(err);
}

lib::Error forbiddenInstallError(const registry::RequestError& e, const std::string& variant,
                                 const std::string& channel) {
  std::string d = variant.empty()
                      ? std::string("The registry rejected access to this runtime for your account.\n")
                      : fmt::format("The registry rejected access to the {} runtime variant for your account.\n",
                                    lib::Quote(variant));
  if (!channel.empty()) d += "Channel: " + channel + "\n";
  if (std::string msg(lib::TrimSpace(e.Message_)); !msg.empty()) d += "Server: " + msg + "\n";
  d +=
      "\nVariant entitlement (enforced by the registry):\n"
      "  edge   \u2014 any tier\n"
      "  stable \u2014 any tier (the default)\n"
      "  lab    \u2014 orgs with the lab data feature enabled";
  std::string hint = lib::AsciiLower(lib::TrimSpace(variant)) == "lab"
                         ? "tessarin install runtime --variant stable\n  # or ask your org admin to enable the lab data "
                           "feature for your org"
                         : "tessarin whoami   # see the runtime variants your account is entitled to";
  return NewUserError("KQ-INST-FORBIDDEN", "This account isn't entitled to that runtime variant.")
      .WithDetail(d)
      .WithHint(hint)
      .WithCause(e);
}

// ---- Path and count formatting ----

}  // namespace installcmd
