// The client of the Orvi chat service under the platform API ("/orvi/v1"). A request
// is made either as a signed-in person (bearer token) or as an app: then it carries the
// API key and an HMAC-SHA256 signature made with the key's signing secret, never a token.
//
// The platform checks the signature over the timestamp and the body only: method, path
// and nonce are not covered, so a captured signed GET could be replayed as another GET
// inside the platform's clock window. That is the form the platform verifies, so it is
// kept; every request at least draws its own nonce and timestamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/timefmt.h"

namespace orvi {

// Answers are read whole up to this size: a bound on what a broken server makes us hold.
inline constexpr std::size_t kMaxAnswer = 64u << 20;

struct ModelInfo {
  std::string ID;
  std::string CapabilityTier;
  bool Fallback = false;
};

struct ChatTokenUsage {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;
};

struct ChatRequest {
  std::string OrgID, TenantID, ProjectID, UserID, SessionID;
  std::string PersonaID;  // an id ("focus.coach.v1")
  std::string Persona;    // a legacy key (no full stop)
  std::string Message;
  std::string ExecutionMode;
  std::string ModelID;
};

struct ChatResponse {
  std::string TenantID, UserID, Reply, Persona, SessionID;
  std::optional<ModelInfo> Model;
  std::optional<ChatTokenUsage> Usage;
};

struct Persona {
  std::string Type, Key, Name, Description, Tone;
  bool SafetyMode = false;
  std::string ID;
};

// Timestamps are kept as the RFC 3339 text received (checked when read) and as times.
struct Session {
  std::string ID, TenantID, ProjectID, UserID, Persona, Status;
  std::string CreatedAt, UpdatedAt;
  lib::Time Updated;
};

struct Message {
  std::string ID, SessionID, Role, Content, CreatedAt;
};

lib::json::Value ToJSON(const ChatRequest& r);
lib::json::Value ToJSON(const ModelInfo& m);
lib::json::Value ToJSON(const Persona& p);
lib::json::Value ToJSON(const Session& s);
lib::json::Value ToJSON(const Message& m);

// An answer of 400 or more: the status and the whole body, trimmed.
class APIError final : public lib::ErrorImpl {
 public:
  APIError(int status, std::string body) : Status(status), Body(std::move(body)) {}
  int Status;
  std::string Body;
  std::string Message() const override;
};

// The 64 lower-case hex digits of HMAC-SHA256 keyed with secret over timestamp + body.
std::string Sign(std::string_view secret, std::string_view timestamp, std::string_view body);

struct Client {
  std::string BaseURL;
  std::chrono::milliseconds Timeout{120'000};  // the whole of one request
  std::string Token;
  std::string OrgID, TenantID, ProjectID;
  std::string APIKey;
  std::string SigningSecret;
  // Seconds since the epoch for the signature; the clock when unset.
  std::function<std::int64_t()> now;
  // Fills the nonce bytes; the secure random source when unset.
  std::function<lib::Error(unsigned char* out, std::size_t n)> random;

  lib::Result<ChatResponse> Chat(std::stop_token stop, ChatRequest req) const;
  lib::Result<std::vector<Persona>> ListPersonas(std::stop_token stop) const;
  lib::Result<Persona> GetPersona(std::stop_token stop, const std::string& id) const;
  lib::Result<Session> GetSession(std::stop_token stop, const std::string& id) const;
  lib::Result<std::vector<Message>> GetSessionMessages(std::stop_token stop, const std::string& id) const;

  // One request; the answer's JSON (null for an empty body) below 400, else APIError.
  lib::Result<lib::json::Value> doJSON(std::stop_token stop, const std::string& method, const std::string& path,
                                       const std::optional<lib::json::Value>& body) const;
};

// The token and organisation as given, the Orvi base of the API address.
Client NewClient(std::string token, std::string org_id);

// The identifier escaped as one path segment ("/" included).
std::string PathSegment(std::string_view s);

}  // namespace orvi
