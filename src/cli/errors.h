// Coded errors, usage errors, exit codes and the JSON error envelope.
//
// Commands build these values and return them; the root renders the final error once
// and ends the process with ExitCodeFor of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"

namespace lib::cmd {
class Command;
}

namespace cli {

enum class ErrorClass { User = 0, Server = 1, Transient = 2, Unknown = 3, Usage = 4 };

std::string ClassName(ErrorClass c);

// The machine-readable fix of an error.
struct ErrorFix {
  std::string command;
  bool safe_to_run = false;
  bool needs_human = false;
};

// The coded, user-facing error.
class CLIError final : public lib::ErrorImpl {
 public:
  std::string Code;
  std::string Title;
  std::string Detail;
  std::string Hint;
  ErrorClass Class = ErrorClass::User;
  lib::Error cause;
  std::optional<ErrorFix> Fix;
  std::vector<std::string> DidYouMean;
  std::vector<std::string> ValidValues;

  std::string Message() const override { return Code + ": " + Title; }
  lib::Error Cause() const override { return cause; }

  CLIError& WithDetail(std::string d) & { Detail = std::move(d); return *this; }
  CLIError&& WithDetail(std::string d) && { Detail = std::move(d); return std::move(*this); }
  CLIError& WithHint(std::string h) & { Hint = std::move(h); return *this; }
  CLIError&& WithHint(std::string h) && { Hint = std::move(h); return std::move(*this); }
  // The fix command's two answers come from the command traits of the line.
  CLIError& WithFix(std::string command) &;
  CLIError&& WithFix(std::string command) && { WithFix(std::move(command)); return std::move(*this); }
  CLIError& WithSuggestions(std::vector<std::string> did_you_mean, std::vector<std::string> valid) & {
    DidYouMean = std::move(did_you_mean);
    ValidValues = std::move(valid);
    return *this;
  }
  CLIError&& WithSuggestions(std::vector<std::string> did_you_mean, std::vector<std::string> valid) && {
    WithSuggestions(std::move(did_you_mean), std::move(valid));
    return std::move(*this);
  }
  CLIError& WithCause(lib::Error c) & { cause = std::move(c); return *this; }
  CLIError&& WithCause(lib::Error c) && { cause = std::move(c); return std::move(*this); }
};

CLIError NewUserError(std::string code, std::string title);
CLIError NewServerError(std::string code, std::string title);
CLIError NewTransientError(std::string code, std::string title);

// A bad flag, argument or command line: always exit code 2.
class UsageError final : public lib::ErrorImpl {
 public:
  std::string Msg;
  std::string Hint;
  std::vector<std::string> DidYouMean;
  std::vector<std::string> ValidValues;
  lib::cmd::Command* usageOf = nullptr;  // whose usage line the pointer shows

  UsageError() = default;
  explicit UsageError(std::string msg) : Msg(std::move(msg)) {}
  std::string Message() const override { return Msg; }
};

// The upstream service's answer inside a platform error.
struct Upstream {
  int status = 0;
  std::string code;
  std::string message;
  std::string trace_id;
};

// The platform API's error record (the platform-resource commands return it).
class APIError final : public lib::ErrorImpl {
 public:
  std::string Code;
  std::string Title;
  std::string Detail;
  std::string Hint;
  std::optional<Upstream> upstream;
  std::string Class;  // "server", "transient", anything else is a user error
  lib::Error cause;

  std::string Message() const override { return Code + ": " + Title; }
  lib::Error Cause() const override { return cause; }
};

// The command already wrote everything the user needs; only the exit code follows.
class SilentError final : public lib::ErrorImpl {
 public:
  explicit SilentError(lib::Error c) : cause(std::move(c)) {}
  lib::Error cause;
  std::string Message() const override { return cause.Message(); }
  lib::Error Cause() const override { return cause; }
  bool MatchesSentinel(const lib::ErrorImpl* sentinel) const override;
};

// Returned by a command that has reported its outcome and wants exit code 1.
const lib::Error& ErrSilent();
lib::Error SilentWith(lib::Error e);

bool IsCLIError(const lib::Error& e);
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
// Text from the platform made safe to show: secrets redacted, control characters
// removed, cut to 2000 bytes.
std::string platformText(const std::string& s);
// An uncoded failure whose text may quote a server's answer (a refused refresh, an
// unreadable reply), as the person sees it: the text with secrets scrubbed and cut to
// 300 bytes, the chain kept underneath for callers that look into it. A text that needs
// no change, and coded and usage errors (their parts are cleaned where they are shown),
// are returned as they are.
lib::Error scrubbedError(const lib::Error& err);
std::string withDidYouMean(const std::string& msg, const std::vector<std::string>& names);
CLIError agentPromptCLIError(const std::string& what);

// The exit codes and their meanings, for the machine-readable help.
const std::vector<std::pair<int, std::string>>& ExitCodeTable();

}  // namespace cli
