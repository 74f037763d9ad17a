/*
 * Turns a signed POST into a stored payload and a JSON answer. The three handlers share one path:
 * Accept checks the request and parses the body, the store takes the payload, and only then are
 * the log line and the answer built. A step that fails writes its own error answer, and the
 * handler returns at once. Missing or oddly typed members do not refuse a payload here; they fall
 * back to "unknown" or a count of zero.
 */
#include "local/ingest.h"

#include <fmt/format.h>

#include "lib/log.h"
#include "local/crypto.h"

namespace local {

using lib::json::Value;

// The broadcaster is held as a bare pointer and not owned, so it must outlive the handler's use of
// it.
IngestHandler::IngestHandler(std::shared_ptr<Store> store, HMACValidator hmac, Broadcaster* broadcaster)
    : store_(std::move(store)), hmac_(std::move(hmac)), broadcaster_(broadcaster) {}

std::unique_ptr<IngestHandler> NewIngestHandler(std::shared_ptr<Store> store, HMACValidator hmac,
                                                Broadcaster* broadcaster) {
  return std::make_unique<IngestHandler>(std::move(store), std::move(hmac), broadcaster);
}

// An absent header arrives here as an empty view, which Validate refuses, so an unsigned request
// gets the same 401 as a wrong signature.
bool IngestHandler::ValidateSignature(Response& w, const Request& r, std::string_view body) {
  if (hmac_.Validate(r.headers.Get(kSignatureHeader), r.headers.Get(kTimestampHeader), body)) return true;
  WriteJSON(w, 401, Value{{"error", {{"code", "invalid_signature"}, {"message", "HMAC signature mismatch"}}}});
  return false;
}

bool IngestHandler::Accept(Response& w, const Request& r, Value& payload) {
  if (r.method != "POST") {
    WriteError(w, 405, "method not allowed");
    return false;
  }
  if (!r.body_error.empty()) {
    WriteError(w, 400, "failed to read body");
    return false;
  }
  // A body beyond the limit is cut there; a cut body is never taken as whole.
  if (r.body_truncated || r.body.size() > kIngestBodyLimit) {
    WriteError(w, 400, fmt::format("invalid JSON: body larger than {} bytes", kIngestBodyLimit));
    return false;
  }
  auto v = lib::json::Parse(r.body);
  if (!v) {
    WriteError(w, 400, "invalid JSON: " + v.error().Message());
    return false;
  }
  // null passes as a payload without members: Member finds nothing in it, so the handlers use
  // their fallbacks.
  if (!v->is_object() && !v->is_null()) {
    WriteError(w, 400, fmt::format("invalid JSON: expected an object, found {}", lib::json::KindOf(*v)));
    return false;
  }
  // The body is decoded before the signature is checked, so a malformed unsigned body
  // is answered 400 rather than 401.
  if (!ValidateSignature(w, r, r.body)) return false;
  // Filled only after the signature holds; on a refusal the caller's payload stays as it was.
  payload = std::move(*v);
  return true;
}

namespace {

// The pointer leads into obj and is valid only while obj lives unchanged.
const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string NonEmptyText(const Value& obj, std::string_view key, std::string_view fallback) {
  const Value* m = Member(obj, key);
  if (m && m->is_string() && !m->get_ref<const std::string&>().empty()) return m->get<std::string>();
  return std::string(fallback);
}

// Only an array has a length here: {"snapshots":{"a":1}} counts as 0, not 1.
std::size_t ArrayLength(const Value& obj, std::string_view key) {
  const Value* m = Member(obj, key);
  return m && m->is_array() ? m->size() : 0;
}

void StoreFailed(Response& w, const lib::Error& e) { WriteError(w, 500, "store failed: " + e.Message()); }

}  // namespace

void IngestHandler::HandleIngestZXI(Response& w, const Request& r) {
  Value payload;
  if (!Accept(w, r, payload)) return;
  // Storing comes before the relay, so live clients are not sent a batch that the store refused.
  if (lib::Error e = store_->StoreZXI(payload)) return StoreFailed(w, e);
  const std::size_t count = ArrayLength(payload, "snapshots");
  const std::string user = NonEmptyText(payload, "user_id", "unknown");
  lib::Logf("  [ingest] ZXI: {} snapshot(s) from user={}", count, user);
  if (broadcaster_) {
    if (lib::Error e = broadcaster_->Broadcast(r.body)) lib::Logf("  [ingest] broadcast error: {}", e.Message());
  }
  Value ids = Value::array();
  // The bound is inclusive to make one id more than there are snapshots: 3 snapshots give 4 ids,
  // and the last is taken off as the batch id. With no snapshots the single id is the batch's and
  // the list is empty.
  for (std::size_t i = 0; i <= count; ++i) {
    auto id = NewUUIDv4();
    if (!id) return WriteError(w, 500, "generate id: " + id.error().Message());
    ids.push_back(std::move(*id));
  }
  Value batch = ids.back();
  ids.erase(ids.size() - 1);
  Value answer = Value::object();
  answer["batch_id"] = std::move(batch);
  answer["message"] = fmt::format("Accepted {} snapshot(s)", count);
  answer["snapshot_ids"] = std::move(ids);
  answer["success"] = true;
  WriteJSON(w, 202, answer);
}

void IngestHandler::HandleIngestSession(Response& w, const Request& r) {
  Value payload;
  if (!Accept(w, r, payload)) return;
  if (lib::Error e = store_->StoreSession(payload)) return StoreFailed(w, e);
  const std::string id = NonEmptyText(payload, "id", "unknown");
  const std::size_t windows = ArrayLength(payload, "session_window");
  lib::Logf("  [ingest] Session: id={} windows={}", id, windows);
  Value answer = Value::object();
  answer["message"] = fmt::format("Session ingested ({} windows)", windows);
  answer["session_id"] = id;
  answer["success"] = true;
  WriteJSON(w, 200, answer);
}

void IngestHandler::HandleIngestMetadata(Response& w, const Request& r) {
  Value payload;
  if (!Accept(w, r, payload)) return;
  if (lib::Error e = store_->StoreMetadata(payload)) return StoreFailed(w, e);
  // Unlike NonEmptyText, this keeps an empty app_id: "" is logged and answered as "", while a
  // number or a missing member leaves "unknown".
  std::string app = "unknown";
  if (const Value* a = Member(payload, "app"); a && a->is_object()) {
    if (const Value* id = Member(*a, "app_id"); id && id->is_string()) app = id->get<std::string>();
  }
  lib::Logf("  [ingest] Metadata: app={}", app);
  Value answer = Value::object();
  answer["message"] = fmt::format("Metadata ingested for {}", app);
  answer["success"] = true;
  WriteJSON(w, 200, answer);
}

}  // namespace local
