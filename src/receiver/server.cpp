#include "receiver/server.h"

#include <openssl/sha.h>

#include <condition_variable>
#include <thread>

#include "lib/json.h"
#include "lib/text.h"
#include "receiver/export.h"
#include "receiver/gzip.h"
#include "transport/listener.h"

namespace receiver {

namespace {

using lib::json::Value;

void WriteJSON(transport::ResponseWriter& w, int status, const Value& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(lib::json::Dump(v, lib::json::kCompact) + "\n");
}

void WriteError(transport::ResponseWriter& w, int status, std::string_view message) {
  Value v = Value::object();
  v["error"] = std::string(message);
  WriteJSON(w, status, v);
}

// Compares in time that depends on the length of `given` only, never on where it
// differs from `want`.
bool ConstantTimeEqual(std::string_view given, std::string_view want) {
  if (want.empty()) return false;
  unsigned diff = given.size() == want.size() ? 0u : 1u;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(want[i % want.size()]);
  }
  return diff == 0;
}

// Forwards to the server's writer, keeping the status and, once it is an error, the
// first 512 bytes of the body.
class Recording final : public transport::ResponseWriter {
 public:
  explicit Recording(transport::ResponseWriter& inner) : inner_(inner) {}
  transport::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  lib::Error Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    if (status_ >= 400 && kept_.size() < 512) kept_.append(bytes.substr(0, 512 - kept_.size()));
    return inner_.Write(bytes);
  }
  bool Flush() override { return inner_.Flush(); }
  int Status() const override { return status_; }
  int FinalStatus() const { return status_ == 0 ? 200 : status_; }
  const std::string& Kept() const { return kept_; }
  // The file the request's export went to, told by the import handler.
  std::string stored;

 private:
  transport::ResponseWriter& inner_;
  int status_ = 0;
  std::string kept_;
};

// What tells two exports apart: the digest of the export as it is stored (its id and
// every field that is kept), so a re-delivery that only spaces or orders its keys
// differently is still the same export.
// `canonical` receives the compact text it was taken from, or stays empty when the
// export has no such text.
std::string Digest(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string ExportFingerprint(const ZXIExport& e, std::string& canonical) {
  canonical.clear();
  canonical.reserve(4096);
  std::string lenient;
  const std::string* text = &canonical;
  if (AppendExport(canonical, e, lib::json::kCompact)) {
    canonical.clear();
    lenient = lib::json::Dump(EncodeExport(e), lib::json::kCompact);
    text = &lenient;
  }
  return Digest(*text);
}

}  // namespace

std::string ErrorReason(std::string_view body) {
  auto v = lib::json::Parse(lib::TrimSpace(body));
  if (!v || !v->is_object()) return "";
  for (const char* key : {"error", "message", "detail"}) {
    auto it = v->find(key);
    if (it != v->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return "";
}

Server::Server(Config config, Writer& writer, ClockFunc now)
    : config_(std::move(config)),
      writer_(&writer),
      now_(now ? now : ClockFunc([] { return std::chrono::system_clock::now(); })),
      store_(now_) {}

Server::~Server() {
  std::shared_ptr<transport::HttpServer> http;
  {
    std::lock_guard lock(server_mu_);
    http = http_;
  }
  if (http) http->Close();
}

std::unique_ptr<Server> NewServer(Config config, Writer& writer, ClockFunc now) {
  return std::make_unique<Server>(std::move(config), writer, std::move(now));
}

std::string Server::GetAddress() const { return "http://" + config_.host + ":" + std::to_string(config_.port); }

int Server::BoundPort() const {
  std::lock_guard lock(server_mu_);
  return http_ ? http_->Port() : 0;
}

Stats Server::GetStats() const {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

void Server::CountError() {
  std::lock_guard lock(stats_mu_);
  ++stats_.total_errors;
}

bool Server::ValidAuth(std::string_view authorization) const {
  std::size_t sp = authorization.find(' ');
  if (sp == std::string_view::npos) return false;
  if (lib::ToLower(authorization.substr(0, sp)) != "bearer") return false;
  return ConstantTimeEqual(authorization.substr(sp + 1), config_.token);
}

void Server::HandleImport(transport::ResponseWriter& w, const transport::Request& r) {
  if (r.method != "POST") return WriteError(w, 405, "method not allowed");
  if (!ValidAuth(r.Header("Authorization"))) {
    CountError();
    return WriteError(w, 401, "invalid or missing authorization token");
  }
  auto refuse = [&](int status, std::string_view message) {
    CountError();
    WriteError(w, status, message);
  };
  if (!r.Header("Content-Type").starts_with("application/json"))
    return refuse(400, "Content-Type must be application/json");
  std::string_view schema = r.Header("X-Tessarin-Schema");
  if (!schema.empty() && schema != kExportSchema)
    return refuse(400, "unsupported schema version: " + std::string(schema));
  std::string_view export_id = r.Header("X-Tessarin-Export-Id");
  if (export_id.empty()) return refuse(400, "X-Tessarin-Export-Id header is required");
  std::string key(r.Header("Idempotency-Key"));
  if (key.empty()) key = export_id;

  std::string_view body = r.body;
  std::string inflated;
  if (config_.accept_gzip && r.Header("Content-Encoding") == "gzip") {
    auto out = Gunzip(r.body, kMaxBodyBytes);
    if (!out) return refuse(400, "failed to read request body: " + out.error().Message());
    inflated = std::move(*out);
    body = inflated;
  }
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);

  // A writer that stores the compact text gets it from the reading itself, without a
  // document of every item's data in between; any other export is read the general way.
  std::string compact;
  std::optional<ZXIExport> doc;
  if (writer_->StoresCompact()) doc = ParseExportCompact(body, compact);
  const bool read_compact = doc.has_value();
  if (!read_compact) {
    auto parsed = ParseExport(body);
    if (!parsed) return refuse(400, "invalid JSON: " + parsed.error().Message());
    doc = std::move(*parsed);
  }
  if (lib::Error err = Validate(*doc)) return refuse(400, "schema validation failed: " + err.Message());

  // A repeated delivery is answered but not stored again. The key is reserved before the
  // write and kept only when the write succeeds, so a sender's retry after a failed
  // write is stored rather than taken for a duplicate. Only the same export again is a
  // duplicate: a key reused for another one is refused, since answering it "duplicate"
  // without storing it would lose that export without a word.
  const std::string fingerprint = read_compact ? Digest(compact) : ExportFingerprint(*doc, compact);
  const IdempotencyStore::Claim claim = store_.Acquire(key, fingerprint);
  if (claim == IdempotencyStore::Claim::kConflict) {
    return refuse(422, "idempotency key already used for a different export");
  }
  const bool duplicate = claim == IdempotencyStore::Claim::kDuplicate;
  if (!duplicate) {
    // The fingerprint's text is the stored form of an ndjson writer: it is not made twice.
    lib::Error err = compact.empty() ? writer_->Write(*doc) : writer_->WriteEncoded(*doc, compact);
    if (err) {
      store_.Release(key);
      return refuse(500, "failed to write export: " + err.Message());
    }
    store_.Commit(key, fingerprint);
  }
  if (auto* rec = dynamic_cast<Recording*>(&w)) rec->stored = writer_->Destination(doc->export_id);
  {
    std::lock_guard lock(stats_mu_);
    ++stats_.total_received;
    if (duplicate) ++stats_.total_duplicates;
  }
  Value answer = Value::object();
  answer["receipt"] = ReceiptJSON(NewExportReceipt(*doc, duplicate, now_()));
  answer["status"] = "ok";
  WriteJSON(w, 200, answer);
}

void Server::Observe(const transport::Request& r, std::chrono::system_clock::time_point start, int status,
                     std::chrono::nanoseconds took, const std::string& reason, const std::string& stored) {
  if (r.path != kImportPath) return;
  ImportAttempt a;
  a.at = start;
  a.export_id = std::string(r.Header("X-Tessarin-Export-Id"));
  if (a.export_id.empty()) a.export_id = std::string(r.Header("Idempotency-Key"));
  a.bytes = r.content_length < 0 ? 0 : r.content_length;
  if (status < 400) a.path = stored.empty() ? config_.out_dir : stored;
  a.status = status;
  a.note = reason;
  a.took = took;
  traffic_->Record(a);
}

transport::Handler Server::Handler() {
  auto mux = std::make_shared<transport::Mux>();
  mux->Handle(std::string(kImportPath), [this](transport::ResponseWriter& w, const transport::Request& r) {
    HandleImport(w, r);
  });
  mux->Handle("/health", [](transport::ResponseWriter& w, const transport::Request&) {
    Value v = Value::object();
    v["status"] = "ok";
    WriteJSON(w, 200, v);
  });
  mux->Handle("/", [](transport::ResponseWriter& w, const transport::Request&) {
    Value v = Value::object();
    v["endpoint"] = std::string(kImportPath);
    v["service"] = "tessarin-receiver";
    v["version"] = "1.0.0";
    WriteJSON(w, 200, v);
  });
  transport::Handler routes = transport::AsHandler(mux);
  if (!traffic_) return routes;
  return [this, routes](transport::ResponseWriter& w, const transport::Request& r) {
    auto start = now_();
    auto t0 = std::chrono::steady_clock::now();
    Recording rec(w);
    routes(rec, r);
    auto took = std::chrono::steady_clock::now() - t0;
    int status = rec.FinalStatus();
    std::string reason = status >= 400 ? ErrorReason(rec.Kept()) : std::string();
    Observe(r, start, status, took, reason, rec.stored);
  };
}

lib::Error Server::Start(std::stop_token stop) {
  std::string addr = transport::JoinHostPort(config_.host, config_.port);
  auto listener = transport::Listener::Open(config_.host, config_.port);
  if (!listener) return lib::WrapWith("receiver failed to listen on " + addr, listener.error());

  transport::ServerOptions opts;
  opts.read_timeout = std::chrono::seconds(30);
  opts.write_timeout = std::chrono::seconds(30);
  opts.idle_timeout = std::chrono::seconds(60);
  opts.max_body_bytes = kMaxBodyBytes;
  opts.threads = 4;
  auto http = std::make_shared<transport::HttpServer>(Handler(), opts);
  if (lib::Error err = http->Start(std::move(*listener))) return err;
  {
    std::lock_guard lock(server_mu_);
    http_ = http;
  }
  ready_.Set();

  // Serving ends by itself only when accepting fails for good; otherwise the stop
  // request ends it.
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
  lib::Error served;
  std::thread waiter([&] {
    lib::Error e = http->Wait();
    std::lock_guard lock(mu);
    served = e;
    ended = true;
    cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock lock(mu);
    finished = cv.wait(lock, stop, [&] { return ended; });
  }
  lib::Error result = finished ? served : Shutdown();
  waiter.join();
  return result;
}

lib::Error Server::Shutdown() {
  std::shared_ptr<transport::HttpServer> http;
  {
    std::lock_guard lock(server_mu_);
    http = http_;
  }
  if (!http) return {};
  return http->Shutdown(std::chrono::seconds(5));
}

}  // namespace receiver
