// The dashboard's socket and messages, and the stream addresses.
#include <cmath>

#include <fmt/format.h>

#include "lib/json.h"
#include "lib/timefmt.h"
#include "mockstream/mockstream.h"

namespace mockstream {

namespace {

// Both ends are included, which makes 50 candidate ports.
constexpr int kFirstDashboardPort = 8790;
constexpr int kLastDashboardPort = 8839;

}  // namespace

std::string StreamURL(std::string_view scheme, std::string_view host, int port, std::string_view path) {
  return fmt::format("{}://{}{}", scheme, transport::JoinHostPort(host, port), path);
}

// A given port is tried once and never replaced by another. Port 0 starts the search, where an
// address in use moves on to the next port and any other failure ends it.
lib::Result<DashboardSocket> BindDashboard(const std::string& host, int port, int stream_port) {
  if (port != 0) {
    auto ln = transport::Listener::Open(host, port);
    if (ln) return DashboardSocket{.listener = std::move(*ln), .port = port};
    if (transport::IsAddrInUse(ln.error())) return lib::Fail(DashboardPortInUse(port, ln.error()));
    return lib::Fail(lib::WrapWith("web dashboard failed to start", ln.error()));
  }
  lib::Error last;
  for (int p = kFirstDashboardPort; p <= kLastDashboardPort; ++p) {
    // The stream takes three ports in a row, so the search keeps off them even if they are free
    // now. With the stream on 8790 the first port tried is 8793.
    if (p >= stream_port && p <= stream_port + 2) continue;
    auto ln = transport::Listener::Open(host, p);
    if (ln) return DashboardSocket{.listener = std::move(*ln), .port = p};
    if (!transport::IsAddrInUse(ln.error())) return lib::Fail(lib::WrapWith("web dashboard failed to start", ln.error()));
    last = ln.error();
  }
  return lib::Fail(NoFreeDashboardPort(last));
}

// The payload is spliced in as it is, without parsing, so the caller must pass one complete JSON
// value.
lib::Result<std::string> WebEvent(std::string_view payload, const std::map<std::string, double>& metrics,
                                  std::chrono::system_clock::time_point now) {
  std::string out = R"({"source":"wear","payload":)";
  out.append(payload);
  if (!metrics.empty()) {
    lib::json::Value m = lib::json::Value::object();
    for (const auto& [key, value] : metrics) {
      // JSON has no form for NaN or infinity, so one such metric fails the whole event.
      if (!std::isfinite(value)) return lib::Fail(lib::Err(fmt::format("metric {} is not a finite number", key)));
      m[key] = value;
    }
    out += R"(,"metrics":)";
    if (lib::Error err = lib::json::Append(out, m, lib::json::kCompact)) return lib::Fail(err);
  }
  out += R"(,"ts":")";
  lib::AppendRFC3339(out, lib::UtcTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(now)),
                     lib::TimeDigits::kNanos);
  out += "\"}";
  return out;
}

}  // namespace mockstream
