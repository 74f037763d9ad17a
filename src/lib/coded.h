// Coded errors: the values every package returns for a failure a person or an agent
// should be told about in the program's terms (a code such as "KQ-AUTH-001", a title,
// detail, hint, class and a fix to run), the usage error, the platform API's error record
// and the silent wrapper. They sit here, below every service, so that a service returns
// the coded error it means instead of leaving the wording to each command; the frame
// renders them, builds the JSON envelope and turns them into exit codes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.h"

namespace lib::cmd {
class Command;
}

namespace lib {

enum class ErrorClass { User = 0, Server = 1, Transient = 2, Unknown = 3, Usage = 4 };

std::string ClassName(ErrorClass c);

// The machine-readable fix of an error.
struct ErrorFix {
  std::string command;
  bool safe_to_run = false;
  bool needs_human = false;
};

// The coded, user-facing error.
class CLIError final : public ErrorImpl {
 public:
  std::string Code;
  std::string Title;
  std::string Detail;
  std::string Hint;
  ErrorClass Class = ErrorClass::User;
  Error cause;
  std::optional<ErrorFix> Fix;
  std::vector<std::string> DidYouMean;
  std::vector<std::string> ValidValues;

  std::string Message() const override { return Code + ": " + Title; }
  Error Cause() const override { return cause; }

  CLIError& WithDetail(std::string d) & { Detail = std::move(d); return *this; }
  CLIError&& WithDetail(std::string d) && { Detail = std::move(d); return std::move(*this); }
  CLIError& WithHint(std::string h) & { Hint = std::move(h); return *this; }
  CLIError&& WithHint(std::string h) && { Hint = std::move(h); return std::move(*this); }
  // The fix command's two answers come from ClassifyFix of the line.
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
  CLIError& WithCause(Error c) & { cause = std::move(c); return *this; }
  CLIError&& WithCause(Error c) && { cause = std::move(c); return std::move(*this); }
};

CLIError NewUserError(std::string code, std::string title);
CLIError NewServerError(std::string code, std::string title);
CLIError NewTransientError(std::string code, std::string title);

// A bad flag, argument or command line: always exit code 2.
class UsageError final : public ErrorImpl {
 public:
  std::string Msg;
  std::string Hint;
  std::vector<std::string> DidYouMean;
  std::vector<std::string> ValidValues;
  cmd::Command* usageOf = nullptr;  // whose usage line the pointer shows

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
class APIError final : public ErrorImpl {
 public:
  std::string Code;
  std::string Title;
  std::string Detail;
  std::string Hint;
  std::optional<Upstream> upstream;
  std::string Class;  // "server", "transient", anything else is a user error
  Error cause;

  std::string Message() const override { return Code + ": " + Title; }
  Error Cause() const override { return cause; }
};

// The command already wrote everything the user needs; only the exit code follows.
class SilentError final : public ErrorImpl {
 public:
  explicit SilentError(Error c) : cause(std::move(c)) {}
  Error cause;
  std::string Message() const override { return cause.Message(); }
  Error Cause() const override { return cause; }
  bool MatchesSentinel(const ErrorImpl* sentinel) const override;
};

// Returned by a command that has reported its outcome and wants exit code 1.
const Error& ErrSilent();
Error SilentWith(Error e);

// The chain holds a coded error (a CLIError or an APIError).
bool IsCLIError(const Error& e);

// What running a suggested command line would do, as far as a fix needs to know. What a
// line does is known only to the command tree, so the frame installs its lookup when it
// builds the tree; until then no line is known and every answer is false.
struct LineTraits {
  bool found = false;          // the line names a command of the tree
  bool safe_to_run = false;    // an agent may run it unprompted
  bool needs_human = false;    // it needs a person at a terminal
  bool requires_auth = false;  // it needs a sign-in
};
using LineClassifier = LineTraits (*)(const std::string& line);
void SetLineClassifier(LineClassifier f);
LineTraits ClassifyLine(const std::string& line);
// (safe to run, needs a person) of a fix's command line.
std::pair<bool, bool> ClassifyFix(const std::string& line);

}  // namespace lib
