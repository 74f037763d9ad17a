// The document of one mock scenario (its facts, signal and event tables, phases with
// their overrides), which `mock describe` prints and the interface's scenario card
// shows, and the small texts it is made of.
#pragma once

#include <string>
#include <string_view>

#include "scenario/scenario.h"
#include "ui/blocks.h"

namespace scenario {

ui::Doc scenarioDoc(const scenario::Scenario& s);
// One phase override in a line: "+5 · ramp 30s".
std::string overrideText(const scenario::SignalConfig* cfg);
// A baseline or noise value: "72", "0, 0, 9.81"; "—" when absent.
std::string valueText(const scenario::Value& v);
// "50hz" and " 50 HZ " read "50 Hz"; an empty rate "—"; other texts stay.
std::string humanRate(std::string_view rate);
// The shortest text that reads back as the same number, with an exponent below
// 1e-4 and from 1e6 on ("75", "2.5", "1e+06", "1e-05"); `plus` adds "+" to
// non-negative numbers.
std::string formatShortest(double x, bool plus = false);

}  // namespace scenario
