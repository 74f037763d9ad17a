#include "local/store.h"

#include <mutex>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/timefmt.h"
#include "local/http.h"
#include "secretfile/secretfile.h"

namespace local {

lib::json::Value Stats::ToJSON() const {
  lib::json::Value v = lib::json::Value::object();
  v["zxi_snapshots"] = ZXISnapshots;
  v["session_payloads"] = SessionPayloads;
  v["metadata_payloads"] = MetadataPayloads;
  v["consent_events"] = ConsentEvents;
  return v;
}

Store::Store(std::string data_dir) : data_dir_(std::move(data_dir)) {}

std::shared_ptr<Store> NewStore(std::string data_dir) { return std::make_shared<Store>(std::move(data_dir)); }


lib::Error Store::Persist(const char* kind, const lib::json::Value& payload) {
  if (auto made = secretfile::MkdirAllPrivate(data_dir_); !made) return lib::WrapWith("create dir", made.error());
  auto text = lib::json::Write(payload, lib::json::WriteOptions{.indent = 2, .escape_html = true, .sort_keys = true});
  if (!text) return lib::WrapWith("marshal", text.error());

  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  const std::string base = data_dir_.empty() || data_dir_.back() == '/' ? data_dir_ : data_dir_ + "/";
  // O_EXCL makes the name ours alone, also against another request of the same
  // millisecond; the next free suffix is taken instead.
  // The next free suffix is taken when another request stored a payload in the same
  // millisecond. Each file is written whole to a temporary name and then put in place,
  // so a crash or a full disk never leaves a part of a payload behind.
  for (int n = 0; n < 10000; ++n) {
    std::string path = n == 0 ? fmt::format("{}{}_{}.json", base, kind, ms)
                              : fmt::format("{}{}_{}_{}.json", base, kind, ms, n);
    lib::Error err = lib::WriteFileAtomic(path, *text, {.mode = 0600, .exact_mode = true, .replace = false});
    if (err.Matches(lib::ErrFileExists())) continue;
    if (err) {
      lib::Error reason = err;  // the temporary file's name means nothing to the client
      while (reason.Cause()) reason = reason.Cause();
      return lib::WrapWith("write " + path, reason);
    }
    return {};
  }
  return lib::Err(fmt::format("no free file name for {}_{}.json", kind, ms));
}

lib::Error Store::StoreZXI(const lib::json::Value& payload) {
  if (lib::Error e = Persist("zxi", payload)) return e;
  std::unique_lock lock(mu_);
  zxi_snapshots_.push_back(payload);
  return {};
}

lib::Error Store::StoreSession(const lib::json::Value& payload) {
  if (lib::Error e = Persist("session", payload)) return e;
  std::unique_lock lock(mu_);
  session_payloads_.push_back(payload);
  return {};
}

lib::Error Store::StoreMetadata(const lib::json::Value& payload) {
  if (lib::Error e = Persist("metadata", payload)) return e;
  std::unique_lock lock(mu_);
  metadata_payloads_.push_back(payload);
  return {};
}

void Store::LogConsent(lib::json::Value event) {
  std::unique_lock lock(mu_);
  if (!event.is_object()) event = lib::json::Value::object();
  event["logged_at"] = lib::FormatRFC3339(lib::UtcTime(Now()));
  consent_events_.push_back(std::move(event));
}

Stats Store::GetStats() const {
  std::shared_lock lock(mu_);
  return Stats{static_cast<std::int64_t>(zxi_snapshots_.size()), static_cast<std::int64_t>(session_payloads_.size()),
               static_cast<std::int64_t>(metadata_payloads_.size()), static_cast<std::int64_t>(consent_events_.size())};
}

std::vector<lib::json::Value> Store::ConsentEvents() const {
  std::shared_lock lock(mu_);
  return consent_events_;
}

}  // namespace local
