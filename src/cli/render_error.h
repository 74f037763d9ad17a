// Rendering a failed run once: the JSON envelope, an "error" event, or the painted
// error block on standard error.
#pragma once

#include "lib/error.h"
#include "lib/json.h"
#include "ui/writer.h"

namespace cli {

class CLIError;

void renderError(ui::UI* u, const lib::Error& err);
std::string renderCLIError(ui::UI& u, const CLIError& e);
// A status value's JSON fields with the envelope's keys over them.
lib::json::Value statusWithError(const lib::json::Value& status, const lib::Error& err);
// In JSON output prints statusWithError and returns a silent error; otherwise err.
lib::Error failWithStatus(const lib::json::Value& status, const lib::Error& err);

}  // namespace cli
