#include "commands/ui/ui_login.h"

#include <chrono>
#include <thread>

#include "account/device_login.h"
#include "auth/manager.h"
#include "lib/text.h"
#include "proc/browser.h"
#include "ui/redact.h"

namespace uicmd {

auth::Config loginConfig(const tui::LoginOpts& opts) {
  auth::Config c = auth::DefaultConfig();
  if (std::string url(lib::TrimSpace(opts.AuthURL)); !url.empty()) c.BaseURL = url;
  if (std::string id(lib::TrimSpace(opts.ClientID)); !id.empty()) c.ClientID = id;
  c.PollInterval = std::chrono::seconds(5);
  c.Timeout = std::chrono::seconds(300);
  return c;
}

lib::Error loginWith(tui::Ctx ctx, const tui::LoginOpts& opts, const tui::LoginCallbacks& cb,
                     const BrowserOpener& open) {
  auth::TokenManager m(loginConfig(opts), std::chrono::seconds(30));
  const bool no_browser = opts.NoBrowser;
  // Declared before the callbacks that start it: leaving this function (a cancelled or
  // finished sign-in) stops a browser that has not opened yet.
  std::jthread browser;
  auth::LoginCallbacks own;
  own.OnDeviceCode = [&](const auth::DeviceCodeResponse& code) {
    std::string url = account::plainVerificationURL(code.VerificationURL);
    // Both come from the sign-in service: shown without control characters, while the
    // browser gets the address as sent.
    if (cb.OnDeviceCode) cb.OnDeviceCode(ui::Printable(url), ui::Printable(code.UserCode));
    if (!no_browser && open && !url.empty()) {
      browser = std::jthread([open, url](std::stop_token st) { open(url, st); });
    }
  };
  own.OnPoll = [&] {
    if (cb.OnPoll) cb.OnPoll();
  };
  own.OnSuccess = [&](const auth::StoredTokens&) {
    if (cb.OnSuccess) cb.OnSuccess();
  };
  if (lib::Error err = m.Login(ctx, own)) return account::mapLoginError(err);
  account::resetGuardAfterLogin();
  return {};
}

lib::Error tuiLogin(tui::Ctx ctx, const tui::LoginOpts& opts, const tui::LoginCallbacks& cb) {
  return loginWith(ctx, opts, cb, [](const std::string& url, std::stop_token st) { proc::openBrowser(url, st); });
}

}  // namespace uicmd
