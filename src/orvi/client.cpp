/*
 * Sends requests to the chat service and turns the JSON answers into plain structs. The public
 * calls of Client go through doJSON, which writes the body, chooses between signature and bearer
 * token, adds the scope headers and maps a status of 400 or more to APIError. What comes back is a
 * parsed value, null for an empty body, that the decoders check member by member; a decode failure
 * reaches the caller with the prefix of DecodeError. The calls are const and keep no state between
 * requests, so a changed APIKey or Timeout takes effect on the next one.
 */
#include "orvi/client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/text.h"

namespace orvi {
namespace {

void PutOpt(lib::json::Value& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

lib::Error DecodeError(const lib::Error& e) { return lib::WrapWith("decode orvi response", e); }

// Checks that the member is an RFC 3339 time but keeps its text as received. An absent or empty
// one succeeds too: text becomes the zero time and *out is left as it was. Pass a null out when
// only the check is wanted.
lib::Error ReadTime(const lib::json::Value& v, std::string_view key, std::string& text, lib::Time* out) {
  if (lib::Error e = lib::json::Read(v, key, text)) return e;
  if (text.empty()) {
    // An absent time is the zero time, written as such.
    text = "0001-01-01T00:00:00Z";
    return {};
  }
  auto t = lib::ParseRFC3339(text);
  if (!t) return t.error();
  if (out) *out = *t;
  return {};
}

// Accepts null as a persona with default fields, which is how an empty body decodes. The error
// comes back without the decode prefix, because DecodeList and GetPersona add it; wrapping here
// would put it there twice.
lib::Result<Persona> DecodePersona(const lib::json::Value& v) {
  if (!v.is_object() && !v.is_null()) return lib::Fail(lib::json::TypeError("", lib::json::KindOf(v), "orvi.Persona"));
  Persona p;
  // The braces run all the reads, in order, before the loop looks at the first result, so with
  // several bad members the earliest in this list is the one reported.
  for (lib::Error e : {lib::json::Read(v, "type", p.Type), lib::json::Read(v, "key", p.Key),
                       lib::json::Read(v, "name", p.Name), lib::json::Read(v, "description", p.Description),
                       lib::json::Read(v, "tone", p.Tone), lib::json::Read(v, "safety_mode", p.SafetyMode),
                       lib::json::Read(v, "id", p.ID)}) {
    if (e) return lib::Fail(e);
  }
  return p;
}

lib::Result<Message> DecodeMessage(const lib::json::Value& v) {
  if (!v.is_object() && !v.is_null()) return lib::Fail(lib::json::TypeError("", lib::json::KindOf(v), "orvi.Message"));
  Message m;
  for (lib::Error e : {lib::json::Read(v, "id", m.ID), lib::json::Read(v, "session_id", m.SessionID),
                       lib::json::Read(v, "role", m.Role), lib::json::Read(v, "content", m.Content),
                       ReadTime(v, "created_at", m.CreatedAt, nullptr)}) {
    if (e) return lib::Fail(e);
  }
  return m;
}

// The list of an answer that is either {member: [...]} or a bare array; no list at all
// (empty body, null, no member, a null member) is an empty list.
template <class T>
lib::Result<std::vector<T>> DecodeList(const lib::json::Value& v, const char* member,
                                       lib::Result<T> (*one)(const lib::json::Value&)) {
  // Starts at the answer itself, which covers the bare array; an object moves the pointer to its
  // member. So {} gives an empty list, while "x" or 3 falls through to the type error below.
  const lib::json::Value* list = &v;
  if (v.is_object()) {
    list = lib::json::FindCI(v, member);
    if (!list) return std::vector<T>{};
  }
  if (list->is_null()) return std::vector<T>{};
  if (!list->is_array()) return lib::Fail(DecodeError(lib::json::TypeError(member, lib::json::KindOf(*list), "array")));
  std::vector<T> out;
  for (const auto& item : *list) {
    auto x = one(item);
    // One bad item fails the whole list; the items decoded before it are dropped.
    if (!x) return lib::Fail(DecodeError(x.error()));
    out.push_back(std::move(*x));
  }
  return out;
}

}  // namespace

std::string APIError::Message() const {
  if (Body.empty()) return fmt::format("orvi API HTTP {}", Status);
  return fmt::format("orvi API HTTP {}: {}", Status, Body);
}

// Joins timestamp and body with no separator, so only the joined bytes matter, and an empty body
// signs the timestamp alone. SHA-256 gives 32 bytes, hence 64 digits; md is larger because OpenSSL
// sizes it for its longest digest.
std::string Sign(std::string_view secret, std::string_view timestamp, std::string_view body) {
  std::string data;
  data.reserve(timestamp.size() + body.size());
  data.append(timestamp).append(body);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return lib::HexLower(md, len);
}

lib::json::Value ToJSON(const ChatRequest& r) {
  lib::json::Value o = lib::json::Value::object();
  PutOpt(o, "org_id", r.OrgID);
  PutOpt(o, "tenant_id", r.TenantID);
  PutOpt(o, "project_id", r.ProjectID);
  PutOpt(o, "user_id", r.UserID);
  PutOpt(o, "session_id", r.SessionID);
  PutOpt(o, "persona_id", r.PersonaID);
  PutOpt(o, "persona", r.Persona);
  // Written even when empty, unlike the fields around it.
  o["message"] = r.Message;
  PutOpt(o, "execution_mode", r.ExecutionMode);
  PutOpt(o, "model_id", r.ModelID);
  return o;
}

lib::json::Value ToJSON(const ModelInfo& m) {
  lib::json::Value o = lib::json::Value::object();
  o["id"] = m.ID;
  o["capability_tier"] = m.CapabilityTier;
  o["fallback"] = m.Fallback;
  return o;
}

lib::json::Value ToJSON(const Persona& p) {
  lib::json::Value o = lib::json::Value::object();
  o["type"] = p.Type;
  o["key"] = p.Key;
  o["name"] = p.Name;
  o["description"] = p.Description;
  o["tone"] = p.Tone;
  o["safety_mode"] = p.SafetyMode;
  PutOpt(o, "id", p.ID);
  return o;
}

lib::json::Value ToJSON(const Session& s) {
  lib::json::Value o = lib::json::Value::object();
  o["id"] = s.ID;
  o["tenant_id"] = s.TenantID;
  o["project_id"] = s.ProjectID;
  o["user_id"] = s.UserID;
  o["persona"] = s.Persona;
  o["status"] = s.Status;
  o["created_at"] = s.CreatedAt;
  o["updated_at"] = s.UpdatedAt;
  return o;
}

lib::json::Value ToJSON(const Message& m) {
  lib::json::Value o = lib::json::Value::object();
  o["id"] = m.ID;
  o["session_id"] = m.SessionID;
  o["role"] = m.Role;
  o["content"] = m.Content;
  o["created_at"] = m.CreatedAt;
  return o;
}

Client NewClient(std::string token, std::string org_id) {
  Client c;
  c.BaseURL = config::OrviURL();
  c.Token = std::move(token);
  c.OrgID = std::move(org_id);
  return c;
}

lib::Result<lib::json::Value> Client::doJSON(std::stop_token stop, const std::string& method, const std::string& path,
                                             const std::optional<lib::json::Value>& body) const {
  httpc::Request req;
  req.method = method;
  req.url = BaseURL + path;
  // The body is turned to text first because the signature below must cover the exact bytes that
  // are sent.
  if (body) {
    auto text = lib::json::Write(*body);
    if (!text) return lib::Fail(text.error());
    req.body = std::move(*text);
  }
  // A key takes precedence: with APIKey set, Token is ignored even if it is filled.
  if (!APIKey.empty()) {
    unsigned char nonce[16];
    // An error that tests false means success, and RAND_bytes reports success as 1. On failure the
    // request stops here, before anything is sent.
    lib::Error drawn = random ? random(nonce, sizeof nonce)
                              : (RAND_bytes(nonce, sizeof nonce) == 1 ? lib::Error() : lib::Err("no random bytes"));
    if (drawn) return lib::Fail(lib::WrapWith("sign orvi request", drawn));
    std::int64_t secs = now ? now()
                            : std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    // One string serves both the header and the signature; reading the clock again could give two
    // different seconds and a signature that does not match.
    std::string ts = std::to_string(secs);
    req.headers.emplace_back("X-API-Key", APIKey);
    req.headers.emplace_back("X-Tessarin-Timestamp", ts);
    req.headers.emplace_back("X-Tessarin-Nonce", lib::HexLower(nonce, sizeof nonce));
    req.headers.emplace_back("X-Tessarin-Sig-Version", "hmac");
    req.headers.emplace_back("X-Tessarin-Signature", Sign(SigningSecret, ts, req.body));
  } else {
    req.headers.emplace_back("Authorization", "Bearer " + Token);
  }
  req.headers.emplace_back("Accept", "application/json");
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  // Sent with either kind of sign-in. The values are trimmed, so "  org_1 " travels as "org_1" and
  // a blank one adds no header.
  for (auto [name, value] : {std::pair{"X-Org-ID", &OrgID}, std::pair{"X-Tenant-ID", &TenantID},
                             std::pair{"X-Project-ID", &ProjectID}}) {
    std::string v(lib::TrimSpace(*value));
    if (v.empty()) continue;
    // A line break would end the header and start another one.
    if (!httpc::HeaderSafe(v)) return lib::Fail(lib::Err(fmt::format("orvi: {} holds a control character", name)));
    req.headers.emplace_back(name, v);
  }
  // The key is already in the list at this point, but httpc::Do has not run, so a bad key still
  // sends nothing.
  if (!httpc::HeaderSafe(APIKey)) return lib::Fail(lib::Err("orvi: the API key holds a control character"));
  req.timeout = Timeout;
  req.max_body = kMaxAnswer;
  req.stop = stop;
  auto r = httpc::Do(req);
  if (!r) return lib::Fail(r.error());
  if (r->status >= 400) return lib::Fail(APIError(r->status, std::string(lib::TrimSpace(r->body))));
  // Null stands for no body; the decoders read it as default fields or an empty list.
  if (r->body.empty()) return lib::json::Value();
  auto v = lib::json::Parse(r->body);
  if (!v) return lib::Fail(DecodeError(v.error()));
  return std::move(*v);
}

// Takes req by value to fill its gaps from the client without touching the caller's copy. This
// affects the body only: the scope headers keep the client's values, so a request for prj_own on a
// client set to prj_c sends prj_own in the body and prj_c in the header.
lib::Result<ChatResponse> Client::Chat(std::stop_token stop, ChatRequest req) const {
  if (req.OrgID.empty()) req.OrgID = OrgID;
  if (req.TenantID.empty()) req.TenantID = TenantID;
  if (req.ProjectID.empty()) req.ProjectID = ProjectID;
  if (req.ExecutionMode.empty()) req.ExecutionMode = "cloud_only";
  auto v = doJSON(stop, "POST", "/chat", ToJSON(req));
  if (!v) return lib::Fail(v.error());
  ChatResponse out;
  if (!v->is_object() && !v->is_null()) return lib::Fail(DecodeError(lib::json::TypeError("", lib::json::KindOf(*v), "orvi.ChatResponse")));
  for (lib::Error e : {lib::json::Read(*v, "tenant_id", out.TenantID), lib::json::Read(*v, "user_id", out.UserID),
                       lib::json::Read(*v, "reply", out.Reply), lib::json::Read(*v, "persona", out.Persona),
                       lib::json::Read(*v, "session_id", out.SessionID)}) {
    if (e) return lib::Fail(DecodeError(e));
  }
  if (const auto* m = lib::json::FindCI(*v, "model"); m && !m->is_null()) {
    ModelInfo mi;
    for (lib::Error e : {lib::json::Read(*m, "id", mi.ID), lib::json::Read(*m, "capability_tier", mi.CapabilityTier),
                         lib::json::Read(*m, "fallback", mi.Fallback)}) {
      if (e) return lib::Fail(DecodeError(e));
    }
    out.Model = mi;
  }
  // A count the service leaves out stays 0; total_tokens is not computed from the other two.
  if (const auto* u = lib::json::FindCI(*v, "usage"); u && !u->is_null()) {
    ChatTokenUsage tu;
    for (lib::Error e : {lib::json::Read(*u, "prompt_tokens", tu.PromptTokens),
                         lib::json::Read(*u, "completion_tokens", tu.CompletionTokens),
                         lib::json::Read(*u, "total_tokens", tu.TotalTokens)}) {
      if (e) return lib::Fail(DecodeError(e));
    }
    out.Usage = tu;
  }
  return out;
}

lib::Result<std::vector<Persona>> Client::ListPersonas(std::stop_token stop) const {
  auto v = doJSON(stop, "GET", "/personas", std::nullopt);
  if (!v) return lib::Fail(v.error());
  return DecodeList<Persona>(*v, "personas", &DecodePersona);
}

lib::Result<Persona> Client::GetPersona(std::stop_token stop, const std::string& id) const {
  // Escaping keeps the id in one path segment: "a/b" becomes "a%2Fb" and not two segments.
  auto v = doJSON(stop, "GET", "/personas/" + httpc::PathEscape(id), std::nullopt);
  if (!v) return lib::Fail(v.error());
  auto p = DecodePersona(*v);
  if (!p) return lib::Fail(DecodeError(p.error()));
  return p;
}

lib::Result<Session> Client::GetSession(std::stop_token stop, const std::string& id) const {
  auto v = doJSON(stop, "GET", "/sessions/" + httpc::PathEscape(id), std::nullopt);
  if (!v) return lib::Fail(v.error());
  if (!v->is_object() && !v->is_null()) return lib::Fail(DecodeError(lib::json::TypeError("", lib::json::KindOf(*v), "orvi.Session")));
  Session s;
  // Both times must be valid or absent, but only updated_at is also kept as a time, in Updated.
  for (lib::Error e : {lib::json::Read(*v, "id", s.ID), lib::json::Read(*v, "tenant_id", s.TenantID),
                       lib::json::Read(*v, "project_id", s.ProjectID), lib::json::Read(*v, "user_id", s.UserID),
                       lib::json::Read(*v, "persona", s.Persona), lib::json::Read(*v, "status", s.Status),
                       ReadTime(*v, "created_at", s.CreatedAt, nullptr), ReadTime(*v, "updated_at", s.UpdatedAt, &s.Updated)}) {
    if (e) return lib::Fail(DecodeError(e));
  }
  return s;
}

lib::Result<std::vector<Message>> Client::GetSessionMessages(std::stop_token stop, const std::string& id) const {
  auto v = doJSON(stop, "GET", "/sessions/" + httpc::PathEscape(id) + "/messages", std::nullopt);
  if (!v) return lib::Fail(v.error());
  return DecodeList<Message>(*v, "messages", &DecodeMessage);
}

}  // namespace orvi
