/*
 * Gives handlers their header lookup, JSON answers and one replaceable clock. WriteError wraps its
 * text in an object and passes it to WriteJSON, which fills the Response but sends nothing. Now()
 * calls whatever function Clock() holds at that moment, so replacing it shifts signature checks
 * and token times alike.
 */
#include "local/http.h"

#include "lib/log.h"
#include "lib/text.h"

namespace local {

// The view points into the stored field, so it lasts only until the headers change.
std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (lib::EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const Field& f : fields_) {
    if (lib::EqualFold(f.name, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  std::erase_if(fields_, [&](const Field& f) { return lib::EqualFold(f.name, name); });
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void WriteJSON(Response& w, int status, const lib::json::Value& value) {
  w.headers.Set("Content-Type", "application/json");
  w.status = status;
  auto text = lib::json::Write(value, lib::json::WriteOptions{.escape_html = true, .final_newline = true});
  if (!text) {
    w.body.clear();
    lib::Logf("writeJSON encode failed: {}", text.error().Message());
    return;
  }
  w.body = std::move(*text);
}

void WriteError(Response& w, int status, std::string_view text) {
  lib::json::Value v = lib::json::Value::object();
  v["error"] = std::string(text);
  WriteJSON(w, status, v);
}

ClockFunc& Clock() {
  static ClockFunc f = [] { return std::chrono::system_clock::now(); };
  return f;
}

std::chrono::system_clock::time_point Now() { return Clock()(); }

// Nested scopes must end in reverse order, since each puts back the clock it found.
ScopedClock::ScopedClock(ClockFunc f) : saved_(std::move(Clock())) { Clock() = std::move(f); }
ScopedClock::~ScopedClock() { Clock() = std::move(saved_); }

}  // namespace local
