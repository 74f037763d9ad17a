// The orvi command group's shared pieces: credential checks, scope, error mapping and
// the documents, reachable by the group's tests and the full-screen chat.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/cmd.h"
#include "lib/error.h"
#include "orvi/client.h"
#include "ui/blocks.h"

namespace orvicmd {

std::string normalizeMode(const std::string& mode);
std::string personaIDOrEmpty(const std::string& persona);
std::string legacyPersonaOrEmpty(const std::string& persona);

// No error for a usable pair; otherwise the KQ-ORVI-KEY error that says what is missing.
lib::Error checkOrviAppCredential(const std::string& api_key, const std::string& secret);
struct orviCredential {
  std::string key, secret;
};
// The key and secret from flags (cmd may be null), environment or the stored credential.
lib::Result<orviCredential> orviAppCredential(lib::cmd::Command* cmd);

// Every failure of an Orvi call as the error the person sees.
lib::Error mapOrviErr(const lib::Error& err);

// The vendor tree at or above the working directory ("tessarin/vendor"), or the one under
// the working directory when none exists; empty when the working directory is unknown.
std::string findVendorRoot();
// The version a package directory declares, "(present)" for a bare directory, else "".
std::string readVendorVersion(const std::string& dir);

ui::Doc orviPersonasDoc(const std::vector<orvi::Persona>& personas);
ui::Doc orviPersonaDoc(const orvi::Persona& p);
ui::Doc orviSessionDoc(const orvi::Session& s, const std::vector<orvi::Message>& messages);
ui::Doc orviVersionDoc(const std::string& spec, const std::string& runtime, const std::string& vendor);

// The REPL reads its lines from this descriptor (standard input; tests give a pipe).
int& orviInputFD();

}  // namespace orvicmd
