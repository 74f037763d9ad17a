// Whether a person, not a coding agent, runs this command: no agent marker variable is
// set (whatever its value, "0" included, and whatever TESSARIN_AGENT says) and standard
// input is a terminal.
#pragma once

namespace guard {

bool HumanAtTerminal();

}  // namespace guard
