// `velmora telemetry proxy`: the loopback OTLP proxy in the foreground.
#pragma once

#include <memory>

#include "lib/cmd.h"

namespace velmoracmd {

std::unique_ptr<lib::cmd::Command> newTelemetryProxyCmd();

}  // namespace velmoracmd
