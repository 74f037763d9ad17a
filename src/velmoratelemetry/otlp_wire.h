// The log filter's Protocol Buffers form at the wire level (see otlp_wire.cpp).
#pragma once

#include <string>
#include <string_view>

#include "velmoratelemetry/otlp_filter.h"

namespace velmoratelemetry::otlpwire {

using AllowFunc = bool (*)(std::string_view key);

// The filtered OTLP LogsData in out; false when the data is not a well-formed export
// (a kept text that is not UTF-8 is left out, not an error).
bool FilterLogsWire(std::string_view in, AllowFunc resource, AllowFunc record, std::string& out);

}  // namespace velmoratelemetry::otlpwire
