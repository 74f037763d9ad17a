// Time-limited exceptions that a person grants with `tessarin guard allow`, kept in
// ~/.tessarin/guard/exceptions.yaml.
#pragma once

#include <string>

#include "guard/rules.h"
#include "lib/error.h"
#include "lib/timefmt.h"

namespace guard {

// Records the exception (rule, optional where, until, note, by) in home's exceptions
// file, dropping the exceptions that have expired by now. The rule must be one that the
// user's layers or the default secrets rule define, and not a built-in one. Rules and
// allow values that a person wrote into the file by hand are kept (their comments are
// not). Errors: "exception needs a rule and an expiry", "<id> is built in and accepts no
// exceptions", "no rule "<id>" (see tessarin guard rules)", the policy's load error, and
// the write's failure; the file is unchanged by any of them.
lib::Error AddException(const std::string& home, const Exception& x, const lib::Time& now);

// The exceptions file's text for a config: four spaces per level.
std::string EncodeExceptionsFile(const Config& c);

}  // namespace guard
