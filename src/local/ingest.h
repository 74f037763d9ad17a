// The signed ingest endpoints of the local platform: ZXI batches, session payloads and
// app metadata. Each request's body must be a JSON object (or null) signed with the
// shared HMAC secret; accepted payloads go to the store, and ZXI batches are also
// relayed byte for byte to the live clients.
#pragma once

#include <memory>
#include <string_view>

#include "lib/error.h"
#include "local/http.h"
#include "local/signature.h"
#include "local/store.h"

namespace local {

inline constexpr std::size_t kIngestBodyLimit = 10 << 20;  // 10 MiB

// Whoever relays accepted ZXI batches (the local server's companion WebSocket server).
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  virtual lib::Error Broadcast(std::string_view bytes) = 0;
};

class IngestHandler {
 public:
  // broadcaster may be null: nothing is relayed.
  IngestHandler(std::shared_ptr<Store> store, HMACValidator hmac, Broadcaster* broadcaster);

  // POST /ingest/v1/zxi: 202 {"batch_id", "message": "Accepted %d snapshot(s)",
  // "snapshot_ids", "success": true}.
  void HandleIngestZXI(Response& w, const Request& r);
  // POST /platform/v1/session/ingest: 200 {"message": "Session ingested (%d windows)",
  // "session_id", "success": true}.
  void HandleIngestSession(Response& w, const Request& r);
  // POST /platform/v1/metadata/ingest: 200 {"message": "Metadata ingested for %s",
  // "success": true}.
  void HandleIngestMetadata(Response& w, const Request& r);

 private:
  // Method, body and signature, in that order; false after the failure was answered.
  bool Accept(Response& w, const Request& r, lib::json::Value& payload);
  bool ValidateSignature(Response& w, const Request& r, std::string_view body);

  std::shared_ptr<Store> store_;
  HMACValidator hmac_;
  Broadcaster* broadcaster_;
};

std::unique_ptr<IngestHandler> NewIngestHandler(std::shared_ptr<Store> store, HMACValidator hmac,
                                                Broadcaster* broadcaster);

}  // namespace local
