// The log filter of the loopback OTLP proxy: an agent's OTLP log export, in either
// OTLP/HTTP encoding (Protocol Buffers or JSON, plain or gzip), reduced to what usage
// telemetry needs: resource identity, timestamps, severity, event names and a fixed
// allow-list of short scalar attributes. Bodies, trace and span ids, scope attributes,
// unlisted attributes and long values never leave the machine.
//
// Whatever the filter cannot read whole is an error, never a partial result: the proxy
// then acknowledges the export and drops it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace velmoratelemetry {

// The most that a compressed export may inflate to; a longer stream is refused.
inline constexpr std::size_t kInflateLimit = 32u << 20;
// Longest attribute string and event name that is kept.
inline constexpr std::size_t kMaxKeptString = 128;

struct FilteredLogs {
  std::string body;          // never compressed
  std::string content_type;  // "application/x-protobuf" or "application/json"
};

// Every error reads "log export in a format the proxy cannot filter: <detail>".
lib::Result<FilteredLogs> FilterLogs(std::string_view body, std::string_view content_type,
                                     std::string_view content_encoding);

// A gzip stream (one member or several in a row) inflated whole: an error when it is
// not gzip, is cut short, has bytes after its last member, or inflates past limit.
lib::Result<std::string> Gunzip(std::string_view data, std::size_t limit = kInflateLimit);

// Whether the key is on the allow-list of resource attributes, and of log-record ones.
bool ResourceAttributeAllowed(std::string_view key);
bool RecordAttributeAllowed(std::string_view key);

}  // namespace velmoratelemetry
