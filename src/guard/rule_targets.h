// What the built-in rules whose test is code of their own (Rule::match) cover, in the
// rules file's condition form, so that `guard rules` shows it: an empty match would read
// as "every file read" or "every write".
#pragma once

#include <string>
#include <string_view>

#include "guard/rules.h"

namespace guard {

// The paths the built-in rule of that id refuses, as "|"-joined globs under "path"
// (home and the system's home when that differs); empty for any other rule.
Conditions BuiltinTargets(std::string_view rule_id, const std::string& home);

}  // namespace guard
