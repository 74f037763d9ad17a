// The Orvi app credential and error mapping shared by the orvi command group and the
// full-screen chat: the credential check, its resolution, the signed-in user's id and
// the mapping of every Orvi failure to the error the person sees.
#pragma once

#include <stop_token>
#include <string>

#include "lib/error.h"

namespace orvi {

// No error for a usable pair; otherwise the KQ-ORVI-KEY error that says what is missing.
lib::Error checkOrviAppCredential(const std::string& api_key, const std::string& secret);

struct OrviAppCredential {
  std::string key, secret;
};
// The key as given, else TESSARIN_API_KEY; the secret from secret_file when named, else
// TESSARIN_SIGNING_SECRET; when both are empty the stored app credential; then checked.
lib::Result<OrviAppCredential> resolveOrviAppCredential(std::string key, const std::string& secret_file);

// The signed-in person's id, or empty: chat goes on without it.
std::string orviSignedInUserID(std::stop_token stop);

// Every failure of an Orvi call as the error the person sees.
lib::Error mapOrviErr(const lib::Error& err);

}  // namespace orvi
