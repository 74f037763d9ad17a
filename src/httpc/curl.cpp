// The libcurl transfer. curl/curl.h is included for its types and constants only: every
// function comes from the library opened at run time.
#include <curl/curl.h>

#include <mutex>
#include <utility>
#include <vector>

#include "httpc/httpc.h"
#include "lib/dynlib.h"
#include "lib/queue.h"
#include "lib/plaintext.h"
#include "lib/text.h"

namespace httpc {

namespace {

struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  void (*easy_reset)(CURL*);
};

lib::DynLib& Library() {
  static lib::DynLib lib({"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl-nss.so.4"}, "libcurl4");
  return lib;
}

// The resolved functions, or the error of the first attempt.
lib::Result<const Curl*> Load() {
  static Curl api;
  static lib::Error err;
  static std::once_flag once;
  std::call_once(once, [] {
    lib::DynLib& l = Library();
    for (lib::Error e : {l.Resolve("curl_global_init", api.global_init), l.Resolve("curl_easy_init", api.easy_init),
                         l.Resolve("curl_easy_setopt", api.easy_setopt),
                         l.Resolve("curl_easy_perform", api.easy_perform),
                         l.Resolve("curl_easy_getinfo", api.easy_getinfo),
                         l.Resolve("curl_easy_cleanup", api.easy_cleanup),
                         l.Resolve("curl_easy_strerror", api.easy_strerror),
                         l.Resolve("curl_slist_append", api.slist_append),
                         l.Resolve("curl_slist_free_all", api.slist_free_all),
                         l.Resolve("curl_share_init", api.share_init),
                         l.Resolve("curl_share_setopt", api.share_setopt),
                         l.Resolve("curl_easy_reset", api.easy_reset)}) {
      if (e && !err) err = e;
    }
    if (!err && api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) err = lib::Err("libcurl failed to initialise");
  });
  if (err) return lib::Fail(err);
  return &api;
}

struct Transfer {
  const Request* req;
  Response resp;
  bool too_large = false;
  const Curl* api = nullptr;
  CURL* handle = nullptr;
  bool head_seen = false;
  bool streaming = false;
};

// The one share handle of the process: name lookups and TLS sessions are reused by every
// call that asks for it, from any thread (libcurl asks for the locks below). Connections
// are not shared: libcurl takes the connection cache's lock several times in every
// transfer, and with sixteen transfers at once (the telemetry proxy) threads queued on
// it, each wait and wake-up a pair of system calls and thread switches. Each kept handle
// holds its own connections instead; handles are taken last in, first out, so calls one
// after another still go over the one connection of the handle they share.
std::mutex g_share_locks[CURL_LOCK_DATA_LAST];

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void*) { g_share_locks[data].lock(); }
void ShareUnlock(CURL*, curl_lock_data data, void*) { g_share_locks[data].unlock(); }

CURLSH* Share(const Curl& c) {
  static CURLSH* share = [&c]() -> CURLSH* {
    CURLSH* s = c.share_init();
    if (!s) return nullptr;
    c.share_setopt(s, CURLSHOPT_LOCKFUNC, ShareLock);
    c.share_setopt(s, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
    c.share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    c.share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return share;
}

// Handles of calls that share connections, kept between calls. libcurl caches the
// certificate store it built from the CA bundle in a handle's own transfer state, which
// a handle that is reset and reused keeps, while a new handle parses the bundle again
// (145 certificates of the system bundle cost milliseconds of CPU per call). A process
// that keeps calling (the telemetry proxy) so builds one store per handle in use at
// the same time, once.
constexpr std::size_t kKeptHandles = 32;
// Idle connections that each kept handle keeps open. A handle makes one call at a time,
// so it holds one per host that its calls went to.
constexpr long kKeptConnections = 4;

std::mutex g_pool_mu;
std::vector<CURL*>& Pool() {
  static auto* pool = new std::vector<CURL*>();
  return *pool;
}

// The handle this thread used last, kept for its next call before any goes to the pool.
// A thread that keeps calling (each of the proxy's loops) so keeps one handle, whose
// buffers stay in the thread's own malloc arena and whose connection it alone uses;
// taking handles from one pool moved them between threads, and each free of what another
// thread had allocated waited on that thread's arena lock. A thread that ends gives its
// handle to the pool.
struct ThreadHandle {
  CURL* h = nullptr;
  ~ThreadHandle() {
    if (!h) return;
    std::lock_guard lock(g_pool_mu);
    if (Pool().size() < kKeptHandles) {
      Pool().push_back(h);
    } else if (auto api = Load()) {
      (*api)->easy_cleanup(h);
    }
  }
};
thread_local ThreadHandle t_handle;

CURL* TakeHandle(const Curl& c, bool shared) {
  if (shared && t_handle.h) return std::exchange(t_handle.h, nullptr);
  if (shared) {
    std::lock_guard lock(g_pool_mu);
    if (!Pool().empty()) {
      CURL* h = Pool().back();
      Pool().pop_back();
      return h;
    }
  }
  return c.easy_init();
}

void GiveBack(const Curl& c, CURL* h, bool shared) {
  if (shared) {
    // Every option goes back to its default; connections, caches and the share stay.
    c.easy_reset(h);
    if (!t_handle.h) {
      t_handle.h = h;
      return;
    }
    std::lock_guard lock(g_pool_mu);
    if (Pool().size() < kKeptHandles) {
      Pool().push_back(h);
      return;
    }
  }
  c.easy_cleanup(h);
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->head_seen) {
    t->head_seen = true;
    long status = 0;
    t->api->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->resp.status = static_cast<int>(status);
    t->streaming = t->req->body_sink && (!t->req->on_head || t->req->on_head(t->resp.status, t->resp.headers));
  }
  if (t->streaming) return t->req->body_sink(std::string_view(data, len)) ? len : 0;
  size_t room = t->req->max_body - std::min(t->req->max_body, t->resp.body.size());
  if (len > room) {
    t->resp.body.append(data, room);
    t->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->resp.body.append(data, len);
  return len;
}

// "HTTP/1.1 404 Not Found\r\n" -> "Not Found": the words after the status code, kept
// printable and short since they are the server's to choose.
std::string ReasonPhrase(std::string_view line) {
  auto code = line.find(' ');
  if (code == std::string_view::npos) return "";
  auto words = line.find(' ', code + 1);
  if (words == std::string_view::npos) return "";
  // Shown to the person: whole escape sequences go, not their ESC alone.
  std::string out;
  for (char c : lib::PlainText(line.substr(words + 1))) {
    if (c != '\n' && c != '\t') out += c;
  }
  if (out.size() > 80) {
    std::size_t cut = 80;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return std::string(lib::TrimSpace(out));
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new answer (after 100 Continue) starts over
    t->resp.reason = ReasonPhrase(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(lib::TrimSpace(line.substr(0, colon))),
                                 std::string(lib::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->stop.stop_requested()) return 1;
  return t->req->keep_going && !t->req->keep_going() ? 1 : 0;
}

}  // namespace

lib::Result<Response> CurlDo(const Request& req) {
  auto loaded = Load();
  if (!loaded) return lib::Fail(loaded.error());
  const Curl& c = **loaded;
  if (req.stop.stop_requested()) return lib::Fail(lib::Cancelled());
  if (lib::Error e = CheckHeaders(req.headers)) return lib::Fail(e);

  CURL* h = TakeHandle(c, req.share_connections);
  if (!h) return lib::Fail(lib::Err("libcurl could not start a transfer"));
  curl_slist* headers = nullptr;
  Transfer t{&req, {}, false, &c, h};

  c.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.timeout.count() > 0) c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.http1_only) c.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (req.share_connections) {
    if (CURLSH* s = Share(c)) c.easy_setopt(h, CURLOPT_SHARE, s);
    c.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    c.easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    c.easy_setopt(h, CURLOPT_MAXCONNECTS, kKeptConnections);
  }
  // A download is digested byte for byte: no transfer encoding may change its bytes.
  if (!req.body_sink) c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) c.easy_setopt(h, CURLOPT_CAINFO, ca);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) c.easy_setopt(h, CURLOPT_CAPATH, dir);
  if (req.method == "GET") {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    c.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    c.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  bool has_ct = false;
  for (const auto& [k, v] : req.headers) {
    if (lib::EqualFold(k, "Content-Type")) has_ct = true;
    // libcurl drops a header written "Name:" with nothing after it; "Name;" sends it empty.
    headers = c.slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  // libcurl would otherwise label a body as a form and wait for "100 Continue".
  if (!has_ct && !req.body.empty()) headers = c.slist_append(headers, "Content-Type:");
  headers = c.slist_append(headers, "Expect:");
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  c.easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = c.easy_perform(h);
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  GiveBack(c, h, req.share_connections);
  c.slist_free_all(headers);

  t.resp.status = static_cast<int>(status);
  if (t.too_large) {
    if (!req.truncate_body) return lib::Fail(BodyTooLargeError(req.max_body));
    t.resp.truncated = true;
    return std::move(t.resp);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return lib::Fail(lib::Cancelled());
  if (rc != CURLE_OK) {
    std::string what = c.easy_strerror(rc);
    return lib::Fail(TransportError(req.method + " " + req.url.substr(0, req.url.find_first_of("?#")) + ": " + what,
                                    rc == CURLE_OPERATION_TIMEDOUT));
  }
  return std::move(t.resp);
}

}  // namespace httpc
