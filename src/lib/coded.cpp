/*
 * Builds coded errors and looks up what a suggested command line would do. The one piece of shared
 * state is an atomic function pointer: WithFix asks ClassifyFix, which asks ClassifyLine, which
 * calls it. A fix made before SetLineClassifier has run gets false for both answers and keeps
 * them.
 */
#include "lib/coded.h"

#include <atomic>

namespace lib {

std::string ClassName(ErrorClass c) {
  // Without a default label a compiler can warn when a new class is not handled; a value outside
  // the enumeration also ends up as "unknown".
  switch (c) {
    case ErrorClass::User: return "user";
    case ErrorClass::Server: return "server";
    case ErrorClass::Transient: return "transient";
    case ErrorClass::Usage: return "usage";
    case ErrorClass::Unknown: break;
  }
  return "unknown";
}

namespace {

// A plain pointer, constant-initialised: no static constructor, and the tree that sets
// it is built before any command runs.
std::atomic<LineClassifier> g_line_classifier{nullptr};

CLIError MakeCoded(std::string code, std::string title, ErrorClass cls) {
  CLIError e;
  e.Code = std::move(code);
  e.Title = std::move(title);
  e.Class = cls;
  return e;
}

}  // namespace

void SetLineClassifier(LineClassifier f) { g_line_classifier.store(f, std::memory_order_release); }

LineTraits ClassifyLine(const std::string& line) {
  // Loaded once, so the null test and the call use the same pointer even if another thread stores
  // a new one in between.
  LineClassifier f = g_line_classifier.load(std::memory_order_acquire);
  if (!f) return {};
  return f(line);
}

std::pair<bool, bool> ClassifyFix(const std::string& line) {
  LineTraits t = ClassifyLine(line);
  return {t.safe_to_run, t.needs_human};
}

CLIError& CLIError::WithFix(std::string command) & {
  ErrorFix f;
  f.command = std::move(command);
  auto [safe, human] = ClassifyFix(f.command);
  f.safe_to_run = safe;
  f.needs_human = human;
  Fix = std::move(f);
  return *this;
}

CLIError NewUserError(std::string code, std::string title) {
  return MakeCoded(std::move(code), std::move(title), ErrorClass::User);
}
CLIError NewServerError(std::string code, std::string title) {
  return MakeCoded(std::move(code), std::move(title), ErrorClass::Server);
}
CLIError NewTransientError(std::string code, std::string title) {
  return MakeCoded(std::move(code), std::move(title), ErrorClass::Transient);
}

const Error& ErrSilent() {
  static const Error e = Err("__silent__");
  return e;
}

// Compares addresses, not text, which works because ErrSilent hands out one static instance.
bool SilentError::MatchesSentinel(const ErrorImpl* sentinel) const { return sentinel == ErrSilent().get(); }

Error SilentWith(Error e) { return SilentError(std::move(e)); }

bool IsCLIError(const Error& e) { return e.Holds<CLIError>() || e.Holds<APIError>(); }

}  // namespace lib
