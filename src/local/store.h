// The local platform's payload store: every accepted ingest payload in memory and as a
// JSON file of its own, and the consent events of the consent endpoints in memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"

namespace local {

// The counts of the store's four lists.
struct Stats {
  std::int64_t ZXISnapshots = 0;      // stored ZXI batch payloads (requests)
  std::int64_t SessionPayloads = 0;
  std::int64_t MetadataPayloads = 0;
  std::int64_t ConsentEvents = 0;

  // {"zxi_snapshots", "session_payloads", "metadata_payloads", "consent_events"}
  lib::json::Value ToJSON() const;
  friend bool operator==(const Stats&, const Stats&) = default;
};

class Store {
 public:
  // Payload files go to data_dir, created owner-only (0700) when first needed.
  explicit Store(std::string data_dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writes the payload to "<kind>_<unix ms>.json" (mode 0600; a second payload of the
  // same millisecond gets "<kind>_<unix ms>_<n>.json", so none overwrites another),
  // then adds it to the kind's list. A payload whose file could not be written is not
  // counted. Failures: "create dir: %w", "marshal: %w", or the file system's failure.
  lib::Error StoreZXI(const lib::json::Value& payload);
  lib::Error StoreSession(const lib::json::Value& payload);
  lib::Error StoreMetadata(const lib::json::Value& payload);

  // Sets "logged_at" (now, UTC, whole seconds, "Z") and keeps the event in memory.
  void LogConsent(lib::json::Value event);

  Stats GetStats() const;
  // A copy of the consent events, oldest first.
  std::vector<lib::json::Value> ConsentEvents() const;

  const std::string& DataDir() const { return data_dir_; }

 private:
  lib::Error Persist(const char* kind, const lib::json::Value& payload);

  std::string data_dir_;
  mutable std::shared_mutex mu_;
  std::vector<lib::json::Value> zxi_snapshots_;
  std::vector<lib::json::Value> session_payloads_;
  std::vector<lib::json::Value> metadata_payloads_;
  std::vector<lib::json::Value> consent_events_;
};

std::shared_ptr<Store> NewStore(std::string data_dir);

}  // namespace local
