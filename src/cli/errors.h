// How the frame treats errors: their classification and exit codes, the JSON error
// envelope, the fix read from a hint, and the agent-mode refusal that several commands
// share. The coded error values themselves are general (lib/coded.h), so that services
// return them; the frame renders the final error once and ends the process with
// ExitCodeFor of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/coded.h"
#include "lib/error.h"
#include "lib/json.h"
#include "ui/redact.h"

namespace cli {

// Commands are written in the frame's terms: the coded error values and the cleaning of
// a server's text read as the frame's own.
using lib::APIError;
using lib::ClassName;
using lib::CLIError;
using lib::ErrorClass;
using lib::ErrorFix;
using lib::ErrSilent;
using lib::IsCLIError;
using lib::NewServerError;
using lib::NewTransientError;
using lib::NewUserError;
using lib::SilentError;
using lib::SilentWith;
using lib::Upstream;
using lib::UsageError;
using ui::platformText;
using ui::scrubbedError;

bool isParserUsageError(const lib::Error& e);
bool isUsageError(const lib::Error& e);
struct ErrorParts {
  std::string code;
  ErrorClass cls = ErrorClass::Unknown;
  bool found = false;
};
ErrorParts errorParts(const lib::Error& e);
ErrorClass apiErrorClass(const std::string& cls);
std::string errorClassName(const lib::Error& e);
int ExitCodeFor(const lib::Error& e);

// The JSON error object; its keys are written in ascending order.
lib::json::Value errorEnvelope(const lib::Error& e);
std::optional<ErrorFix> fixFromHint(const std::string& hint);
bool isExampleLine(const std::string& line);
std::string withDidYouMean(const std::string& msg, const std::vector<std::string>& names);
CLIError agentPromptCLIError(const std::string& what);

// The exit codes and their meanings, for the machine-readable help.
const std::vector<std::pair<int, std::string>>& ExitCodeTable();

}  // namespace cli
