// The coded failures of a mock stream. This package sits below the command frame, so
// it cannot make the frame's own coded error; it makes a CodedError with the same
// parts, which the frame turns into its own at the command's edge (same code, title,
// detail, hint and class, so the exit code follows).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace mockstream {

class CodedError final : public lib::ErrorImpl {
 public:
  enum class Class { kUser, kTransient };

  std::string code;
  std::string title;
  std::string detail;
  std::string hint;
  Class cls = Class::kUser;
  lib::Error cause;

  // "KQ-MOCK-003: \"100ms\" is not a rate.", as the control endpoints answer it.
  std::string Message() const override { return code + ": " + title; }
  lib::Error Cause() const override { return cause; }
};

// "KQ-MOCK-NOTFOUND" "There is no scenario called %q.", hint the list command.
lib::Error ScenarioNotFound(std::string_view name);
// "KQ-MOCK-003" "%q is not a rate.", with a hint that shows the accepted form.
lib::Error NotARate(std::string_view text, lib::Error cause);

// A stream server's start failure: "KQ-MOCK-004" (transient) when the address is in
// use, otherwise "mock stream failed to start: %w".
lib::Error BindError(int port, const lib::Error& err);
// The dashboard port given by the user is taken.
lib::Error DashboardPortInUse(int port, const lib::Error& err);
// Every port of the dashboard's search range is taken; `last` is the last failure.
lib::Error NoFreeDashboardPort(const lib::Error& last);

// The port the bind error's hint suggests: port + 10, or 18787 when that would leave
// no room for the two ports above it.
int SuggestedPort(int port);

}  // namespace mockstream
