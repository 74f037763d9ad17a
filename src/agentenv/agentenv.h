// Agent mode: whether the program runs inside a coding agent's shell. One forcing
// variable decides when set; otherwise the first marker variable that coding agents
// set to a true value turns agent mode on. Nothing is cached: every call reads the
// environment again.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace agentenv {

// An environment lookup: the value of a variable, or nullopt when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The forcing variable: "1" forces agent mode on, "0" forces it off.
inline constexpr std::string_view kForceVariable = "TESSARIN_AGENT";
inline constexpr std::string_view kForceDescription = "1 forces agent mode on, 0 forces it off";

// A variable that coding agents set in the shells they spawn.
struct Marker {
  std::string_view name;
  std::string_view description;
};

// The marker variables, in the order detection reads them.
std::span<const Marker> Markers();

// False for "", "0", "false", "off" and "no" (after trimming and lower-casing), true
// for anything else.
bool Truthy(std::string_view text);

struct Detection {
  bool on = false;
  // The variable that turned agent mode on; empty when agent mode is off.
  std::string variable;
};

// Decides agent mode from the lookup; an empty lookup means the process environment
// (ProcessLookup()).
Detection Detect(const Lookup& lookup = nullptr);

// True when any marker variable holds a non-empty value, whatever the value.
bool AnySet(const Lookup& lookup = nullptr);

// The lookup used when callers pass none. It reads the process environment unless a
// test replaced it; assign to it to replace it.
Lookup& ProcessLookup();

// Replaces ProcessLookup() for the lifetime of the object (tests).
class ScopedLookup {
 public:
  explicit ScopedLookup(Lookup replacement);
  ~ScopedLookup();
  ScopedLookup(const ScopedLookup&) = delete;
  ScopedLookup& operator=(const ScopedLookup&) = delete;

 private:
  Lookup saved_;
};

}  // namespace agentenv
