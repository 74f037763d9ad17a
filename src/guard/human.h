// Whether a person, not a coding agent, runs this command: no agent marker variable is
// set (whatever its value, "0" included, and whatever TESSARIN_AGENT says) and standard
// input is a terminal. Input from a pipe, a file or /dev/null is no person.
#pragma once

#include "lib/error.h"

namespace guard {

bool HumanAtTerminal();

// The cause that every refusal to an agent carries, one value so that callers can
// recognise the refusal with Matches: "exceptions can only be granted by you, from an
// interactive terminal (not from an agent's shell)".
const lib::Error& ErrNotAPerson();

}  // namespace guard
