/*
 * Answers three bearer-guarded HTTP requests: listing consent profiles, issuing a mock consent
 * token and recording a revocation. The profiles are read once in the constructor, checked,
 * key-sorted and kept in memory, so a running handler does not see later changes on disk. The
 * method check comes first and CheckAuth runs before a body is parsed; the first failed check
 * writes the answer and ends the request. The two POST handlers share ReadJSONBody and record one
 * event in the store when they succeed.
 */
#include "local/consent.h"

#include <fmt/format.h>

#include "lib/log.h"
#include "local/crypto.h"

namespace local {

namespace {

using lib::json::Value;

constexpr std::string_view kProfilesPrefix = "/apps/v1/";
constexpr std::string_view kProfilesSuffix = "/consent-profiles";

// Every object of the value, at every level, in ascending key order: profiles are
// answered as decoded maps.
void SortAllKeys(Value& v) {
  // Scalars match neither branch, which ends the recursion. {"b":{"d":1,"c":2},"a":3} becomes
  // {"a":3,"b":{"c":2,"d":1}}, while array elements keep their places.
  if (v.is_object()) {
    lib::json::SortKeys(v);
    for (auto& [k, member] : v.items()) SortAllKeys(member);
  } else if (v.is_array()) {
    for (Value& e : v) SortAllKeys(e);
  }
}

// The text of a top-level member, or empty when it is absent or not a text.
std::string TextMember(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The body within limit, or nullopt after answering the failure. A body beyond the
// limit is cut there, and a cut body is not a whole JSON value.
std::optional<Value> ReadJSONBody(Response& w, const Request& r, std::size_t limit) {
  // Checked first, so whatever arrived before a read error is not parsed.
  if (!r.body_error.empty()) {
    WriteError(w, 400, "failed to read body");
    return std::nullopt;
  }
  // The size is compared as well as the flag, so a body that arrived whole but is too long is
  // refused too. Exactly limit bytes still pass.
  if (r.body_truncated || r.body.size() > limit) {
    WriteError(w, 400, "invalid JSON");
    return std::nullopt;
  }
  auto v = lib::json::Parse(r.body);
  if (!v) {
    WriteError(w, 400, "invalid JSON");
    return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace

std::vector<Value> LoadProfiles(const std::string& path) {
  auto v = lib::json::ParseFile(path);
  if (!v) {
    // ParseFile keeps the decoder's error in the chain when the file was read.
    if (const auto* pe = v.error().As<lib::json::ParseError>()) {
      lib::Logf("  [consent] WARNING: failed to parse {}: {}", path, pe->Message());
    } else {
      lib::Logf("  [consent] WARNING: {} not found, using empty profiles", path);
    }
    return {};
  }
  if (!v->is_array()) {
    lib::Logf("  [consent] WARNING: failed to parse {}: expected an array of objects, found {}", path,
              lib::json::KindOf(*v));
    return {};
  }
  std::vector<Value> out;
  for (size_t i = 0; i < v->size(); ++i) {
    Value& p = (*v)[i];
    // Null elements are kept as null. One element of another kind drops the whole list:
    // [{"id":"p1"},2] loads as empty, not as one profile.
    if (!p.is_object() && !p.is_null()) {
      lib::Logf("  [consent] WARNING: failed to parse {}: element {} is {}, not an object", path, i,
                lib::json::KindOf(p));
      return {};
    }
    SortAllKeys(p);
    out.push_back(std::move(p));
  }
  return out;
}

// An empty profiles_dir reads profiles.json from the working directory; "conf" reads
// conf/profiles.json.
ConsentHandler::ConsentHandler(std::shared_ptr<Store> store, std::string api_key, MockJWT issuer,
                               const std::string& profiles_dir)
    : store_(std::move(store)),
      api_key_(std::move(api_key)),
      jwt_(std::move(issuer)),
      profiles_(LoadProfiles(profiles_dir.empty() ? std::string("profiles.json") : profiles_dir + "/profiles.json")) {}

std::unique_ptr<ConsentHandler> NewConsentHandler(std::shared_ptr<Store> store, std::string api_key, MockJWT issuer,
                                                  const std::string& profiles_dir) {
  return std::make_unique<ConsentHandler>(std::move(store), std::move(api_key), std::move(issuer), profiles_dir);
}

bool ConsentHandler::CheckAuth(Response& w, const Request& r) const {
  const std::string want = "Bearer " + api_key_;
  // Without the emptiness test, an empty key would make want just "Bearer ", which a client could
  // send.
  if (!api_key_.empty() && r.headers.Has("Authorization") &&
      ConstantTimeEqual(r.headers.Get("Authorization"), want)) {
    return true;
  }
  WriteJSON(w, 401, Value{{"error", {{"code", "invalid_api_key"}, {"message", "Invalid API key"}}}});
  return false;
}

void ConsentHandler::HandleGetProfiles(Response& w, const Request& r) const {
  if (r.method != "GET") return WriteError(w, 405, "method not allowed");
  if (!r.path.ends_with(kProfilesSuffix)) return WriteError(w, 404, "not found");
  if (!CheckAuth(w, r)) return;
  std::string_view app = r.path;
  // /apps/v1/app-1/consent-profiles leaves app-1, and /consent-profiles leaves nothing. The result
  // reaches only the log line, and the view points into r.path, so r must outlive it.
  if (app.starts_with(kProfilesPrefix)) app.remove_prefix(kProfilesPrefix.size());
  if (app.ends_with(kProfilesSuffix)) app.remove_suffix(kProfilesSuffix.size());
  lib::Logf("  [consent] GET profiles for app={} ({} profiles)", app, profiles_.size());
  Value list = Value::array();
  for (const Value& p : profiles_) list.push_back(p);
  WriteJSON(w, 200, Value{{"profiles", std::move(list)}});
}

void ConsentHandler::HandleIssueToken(Response& w, const Request& r) const {
  if (r.method != "POST") return WriteError(w, 405, "method not allowed");
  if (!CheckAuth(w, r)) return;
  std::optional<Value> body = ReadJSONBody(w, r, kConsentBodyLimit);
  if (!body) return;
  // A JSON null reads as an object without keys.
  if (!body->is_object() && !body->is_null()) return WriteError(w, 400, "invalid JSON");

  const std::string app_id = TextMember(*body, "app_id");
  std::string device_id = TextMember(*body, "device_id");
  const std::string profile_id = TextMember(*body, "consent_profile_id");
  const std::string user_id = TextMember(*body, "user_id");
  // A missing, empty or non-text device_id arrives here as empty, so {"device_id":5} gets a fresh
  // UUID, which then goes into both the token and the event.
  if (device_id.empty()) {
    auto id = NewUUIDv4();
    if (!id) return WriteError(w, 500, "generate device id: " + id.error().Message());
    device_id = std::move(*id);
  }

  std::string token = jwt_.IssueConsentToken(app_id, device_id, profile_id, user_id);
  store_->LogConsent(lib::json::FromMap(lib::json::Map{
      {"action", "token_issued"}, {"app_id", app_id}, {"device_id", device_id}, {"profile_id", profile_id}}));
  lib::Logf("  [consent] Token issued for app={} profile={}", app_id, profile_id);

  Value answer = Value::object();
  // Assigned in ascending key order, because the answer lists its members as they were inserted.
  answer["access_token"] = std::move(token);
  answer["consent_profile_id"] = profile_id;
  answer["expires_in"] = kTokenLifetimeSeconds;
  answer["token_type"] = "Bearer";
  WriteJSON(w, 202, answer);
}

void ConsentHandler::HandleRevokeConsent(Response& w, const Request& r) const {
  if (r.method != "POST") return WriteError(w, 405, "method not allowed");
  if (!CheckAuth(w, r)) return;
  std::optional<Value> body = ReadJSONBody(w, r, kConsentBodyLimit);
  if (!body) return;
  // Null is refused here, unlike in HandleIssueToken: the client's object itself becomes the
  // event.
  if (!body->is_object()) return WriteError(w, 400, "invalid JSON");
  (*body)["action"] = "consent_revoked";
  // Must be read before the next line moves the body away.
  const std::string app_id = TextMember(*body, "app_id");
  store_->LogConsent(std::move(*body));
  lib::Logf("  [consent] Consent revoked for {}", app_id);
  // Set directly, since WriteJSON would give this answer a body and a JSON content type.
  w.status = 204;
  w.body.clear();
}

}  // namespace local
