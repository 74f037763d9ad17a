/*
 * Turns what the platform API sends back, or fails to send, into coded errors and one stable JSON
 * shape. The body of a failed answer is read by parseUpstream for its message and then matched by
 * status, while failed requests and missing tokens have mappers of their own. The body of a
 * successful answer goes through normalizeResponse, which takes the payload out of its envelope
 * and, for lists, collects paging details under snake_case names. No state is kept between calls,
 * so the functions can be used in any order.
 */
#include "platform/platform_api.h"

#include <fmt/format.h>

#include "auth/auth_errors.h"
#include "auth/deviceflow.h"
#include "httpc/httpc.h"
#include "lib/queue.h"
#include "lib/text.h"
#include "ui/redact.h"

namespace platform {

// Reading is all or nothing: if one of the four fields is present but not a string, the whole
// record is refused. {"code":7,"message":"x"} therefore gives nothing, and HTTPError shows the raw
// body instead of "x".
std::optional<lib::Upstream> parseUpstream(int status, std::string_view body) {
  auto v = lib::json::Parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  std::string code, message, error, trace;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"code", &code}, {"message", &message},
                          {"error", &error}, {"trace_id", &trace}}) {
    auto it = v->find(key);
    if (it == v->end()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  // "error" stands in only when there is no message, so {"error":"bad field"} reads as the message
  // "bad field".
  if (message.empty()) message = error;
  if (trace == "unknown") trace.clear();
  // A trace id alone does not make a record; a code or a message is needed.
  if (code.empty() && message.empty()) return std::nullopt;
  return lib::Upstream{status, code, message, trace};
}

namespace {

lib::APIError Make(std::string code, std::string title, std::string detail, std::string hint, std::string cls = {}) {
  lib::APIError e;
  e.Code = std::move(code);
  e.Title = std::move(title);
  e.Detail = std::move(detail);
  e.Hint = std::move(hint);
  e.Class = std::move(cls);
  return e;
}

// The 401, 403 and 404 titles already tell the status, so their detail is the bare text. The
// others carry "HTTP <status>: " in front, which is how a 409 stays recognisable under the shared
// KQ-PLATFORM-400.
lib::APIError StatusError(int status, const std::string& text) {
  std::string prefixed = fmt::format("HTTP {}: {}", status, text);
  switch (status) {
    case 401: return Make("KQ-AUTH-001", "Not authorized.", text, "tessarin login");
    case 403:
      return Make("KQ-PLATFORM-403", "Forbidden.", text, "check your org/tenant flags (TESSARIN_ORG_ID, --org)");
    case 404: return Make("KQ-PLATFORM-404", "Not found.", text, "tessarin org list   # verify the resource exists");
    case 429: return Make("KQ-PLATFORM-429", "Too many requests.", prefixed, "wait a moment, then retry", "transient");
    default: break;
  }
  if (status < 500) return Make("KQ-PLATFORM-400", "Platform request failed.", prefixed, "check arguments and try again");
  return Make("KQ-PLATFORM-500", "Platform service error.", prefixed, "retry later or contact support");
}

}  // namespace

lib::APIError HTTPError(int status, std::string_view raw) {
  std::string body(lib::TrimSpace(raw));
  std::optional<lib::Upstream> up = parseUpstream(status, body);
  // The text is the upstream message, else the trimmed body, else a sentence built from the
  // status. A record with a code but no message is still attached below, although the raw body is
  // what gets shown.
  std::string text = up && !up->message.empty() ? up->message : body;
  if (text.empty()) text = fmt::format("HTTP {} from platform API", status);
  lib::APIError e = StatusError(status, text);
  e.upstream = std::move(up);
  return e;
}

lib::APIError NetworkError(const lib::Error& err) {
  const auto* t = err.As<httpc::TransportError>();
  // A cancelled call is one whose operation limit ran out (Deadline).
  bool timeout = (t && t->Timeout()) || err.Matches(lib::Cancelled());
  lib::APIError e = Make("KQ-NET-004", timeout ? "The platform API didn't answer in time." : "Couldn't reach the platform API.",
                    err.Message(), "check your network and TESSARIN_API_URL, then retry. tessarin doctor checks connectivity.",
                    "transient");
  e.cause = err;
  return e;
}

lib::Error AuthError(const lib::Error& err) {
  if (!err) return {};
  if (err.Matches(auth::ErrNotLoggedIn())) {
    return Make("KQ-AUTH-001", "Not signed in.", "This command requires Tessarin credentials.", "tessarin login");
  }
  if (lib::Error e = auth::insecureAPIError(err)) return e;
  // A refused refresh quotes the sign-in service's answer, which may hold a token.
  return lib::Wrap("auth: " + ui::SafeErr(err) + " (run tessarin login)", err);
}

std::string pathSegment(std::string_view s) { return httpc::PathEscape(s); }

lib::Error checkHeaderValue(std::string_view value, std::string_view source) {
  if (httpc::HeaderSafe(value)) return {};
  // The message names where the value came from and leaves the value out, since printing it would
  // send the control character to the terminal.
  return lib::UsageError(fmt::format("{} holds a control character; it cannot be sent as a header", source));
}

// ---- Normalisation -------------------------------------------------------------------

std::string snakeCase(std::string_view s) {
  // Decoded to code points first, so that in[i - 1] and in[i + 1] are whole characters and not
  // bytes of one.
  std::u32string in = lib::DecodeRunes(s);
  std::string out;
  // Both conversions are compared so that characters without case, such as digits, count as
  // neither upper nor lower.
  auto is_upper = [](char32_t r) { return lib::ToLowerRune(r) != r && lib::ToUpperRune(r) == r; };
  auto is_lower = [](char32_t r) { return lib::ToUpperRune(r) != r && lib::ToLowerRune(r) == r; };
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t r = in[i];
    if (r == '-' || r == ' ') {
      out += '_';
      continue;
    }
    if (!is_upper(r)) {
      lib::AppendRune(out, r);
      continue;
    }
    if (i > 0 && in[i - 1] != '_') {
      char32_t prev = in[i - 1];
      bool next_lower = i + 1 < in.size() && is_lower(in[i + 1]);
      if (is_lower(prev) || (prev >= '0' && prev <= '9') || next_lower) out += '_';
    }
    lib::AppendRune(out, lib::ToLowerRune(r));
  }
  return out;
}

std::optional<lib::json::Value> normalizeResponse(std::string_view body, bool list) {
  using lib::json::Value;
  // Keeping the number text lets 1.50 and integers beyond 64 bits come out as they were written.
  // Text after the first JSON value is ignored.
  auto parsed = lib::json::Parse(body, {.keep_number_text = true, .first_value_only = true});
  if (!parsed) return std::nullopt;
  Value v = std::move(*parsed);
  if (!v.is_object()) return v;
  // "success" or "message" is what marks an envelope. Without either, the answer is returned
  // untouched, even for a list: {"data":[1]} keeps its "data".
  if (!v.contains("success") && !v.contains("message")) return v;
  Value data = v.contains("data") ? v["data"] : Value();
  Value metadata = v.contains("metadata") ? v["metadata"] : Value();

  if (list) {
    // Stays unset when the payload is no list, for example {"name":"x"}; the answer then leaves
    // through the plain payload return at the end.
    std::optional<Value> items;
    Value paging;
    if (data.is_array()) {
      items = data;
      paging = metadata;
    } else if (data.is_null()) {
      items = Value::array();
      paging = metadata;
    } else if (data.is_object() && data.contains("items") && data["items"].is_array()) {
      items = data["items"];
      // The fields beside "items" are treated as paging. Metadata is copied over them afterwards,
      // so on the same name its value wins.
      Value rest = Value::object();
      for (auto it = data.begin(); it != data.end(); ++it) {
        if (it.key() != "items") rest[it.key()] = it.value();
      }
      if (metadata.is_object()) {
        for (auto it = metadata.begin(); it != metadata.end(); ++it) rest[it.key()] = it.value();
      }
      if (!rest.empty()) paging = std::move(rest);
    }
    if (items) {
      Value out = Value::object();
      out["items"] = std::move(*items);
      if (paging.is_object()) {
        Value converted = Value::object();
        for (auto it = paging.begin(); it != paging.end(); ++it) {
          std::string key = snakeCase(it.key());
          // Two names that convert alike: the first one written is kept.
          if (!converted.contains(key)) converted[key] = it.value();
        }
        // The first of these names that is present decides, even if its value is null or empty,
        // which means no next cursor. With {"next_cursor":null,"cursor":"c"} the null is removed,
        // and "cursor" stays in the pagination.
        for (const char* name : {"next_cursor", "cursor", "next_page_token"}) {
          if (!converted.contains(name)) continue;
          Value cursor = converted[name];
          converted.erase(name);
          if (cursor.is_string() && !cursor.get<std::string>().empty()) out["next_cursor"] = cursor;
          break;
        }
        if (!converted.empty()) out["pagination"] = std::move(converted);
      } else if (!paging.is_null()) {
        out["pagination"] = std::move(paging);
      }
      return out;
    }
  }
  // With a null payload the whole envelope is returned, so that its message is not lost.
  if (!data.is_null()) return data;
  return v;
}

}  // namespace platform
