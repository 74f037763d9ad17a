// The one request function of the calls made with the telemetry credential.
#include <time.h>

#include <fmt/format.h>

#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoratelemetry {

std::string HTTPError::Message() const { return fmt::format("HTTP {}", status_); }

int HTTPStatusOf(const lib::Error& err) {
  const HTTPError* h = err.As<HTTPError>();
  return h ? h->Status() : 0;
}

Client NewClient() { return [](const httpc::Request& r) { return httpc::Do(r); }; }

double SystemSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

lib::Result<std::string> CheckBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!base.starts_with("https://")) return lib::Fail(lib::Err("api_base must be https"));
  return std::string(base);
}

lib::Error DoWithin(std::stop_token stop, const Client& client, std::chrono::milliseconds limit, Call call) {
  httpc::Request req;
  req.method = call.method;
  req.url = call.url;
  req.timeout = limit;
  req.stop = stop;
  req.connect_timeout = std::min(limit, req.connect_timeout);
  // One byte past the limit tells a cut answer from a whole one.
  req.max_body = kAnswerLimit;
  req.truncate_body = true;
  // A headers run makes up to a hundred calls to one host: one TLS handshake, not each.
  req.share_connections = true;
  req.headers.emplace_back("Accept", "application/json");
  if (call.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *call.body;
  }
  if (!call.bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + call.bearer);
  if (stop.stop_requested()) return lib::Err("network error");
  auto resp = client ? client(req) : httpc::Do(req);
  if (!resp) {
    // A URL the client refuses before sending is the builder's failure.
    if (resp.error().Holds<httpc::InsecureURLError>()) return resp.error();
    return lib::Err("network error");
  }
  if (resp->status < 200 || resp->status > 299) return HTTPError(resp->status);
  if (resp->status == 204 || call.result == nullptr) return {};
  if (resp->truncated) return lib::Err("invalid JSON response");
  lib::json::ParseOptions po;
  po.first_value_only = true;
  po.keep_number_text = true;
  auto v = lib::json::Parse(resp->body, po);
  if (!v || !v->is_object()) return lib::Err("invalid JSON response");
  *call.result = std::move(*v);
  return {};
}

}  // namespace velmoratelemetry
