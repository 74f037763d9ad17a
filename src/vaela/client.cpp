// The app client: the discovery file, read afresh and trusted only as the user's own,
// and the requests to the app's loopback server.
#include "vaela/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "lib/json.h"
#include "lib/text.h"
#include "vaela/loopget.h"

namespace vaela {

namespace {

// The app writes a few short keys; anything larger is not its file.
constexpr std::size_t kDiscoveryLimit = 64 * 1024;

// The file's bytes when it is a regular file of this user that only the user may write.
std::optional<std::string> ReadOwnFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 &&
      static_cast<std::size_t>(st.st_size) <= kDiscoveryLimit) {
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.clear();
        break;
      }
      if (n == 0) {
        out = std::move(text);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > kDiscoveryLimit) break;
    }
  }
  ::close(fd);
  return out;
}

// Whether url is http on one of the two loopback names, any port, no user part.
bool LoopbackHTTP(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || lib::AsciiLower(url.substr(0, sep)) != "http") return false;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority.substr(0, authority.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

const lib::Error& ErrNotRunning() {
  static const lib::Error e = lib::Err("Tessarin Vaela is not running, or Connect with Vaela is off");
  return e;
}

std::string DiscoveryPath(const std::string& home) {
  return home.empty() ? std::string(".tessarin/vaela-agent.json") : home + "/.tessarin/vaela-agent.json";
}

lib::Result<Server> Discover(const std::string& home) {
  const std::string path = DiscoveryPath(home);
  auto text = ReadOwnFile(path);
  if (!text) return lib::Fail(ErrNotRunning());
  auto doc = lib::json::Parse(*text);
  if (!doc || !doc->is_object()) return lib::Fail(ErrNotRunning());
  Server s;
  if (lib::json::Read(*doc, "url", s.url) || lib::json::Read(*doc, "token", s.token) ||
      lib::json::Read(*doc, "port", s.port) || lib::json::Read(*doc, "pid", s.pid)) {
    return lib::Fail(ErrNotRunning());
  }
  if (s.token.empty()) return lib::Fail(ErrNotRunning());
  // The token goes into every request's Authorization header: one that could not be one
  // header line is the file's fault, named, and never sent.
  if (!httpc::HeaderSafe(s.token)) return lib::Fail(lib::Err(path + ": token holds a control character"));
  if (!LoopbackHTTP(s.url)) return lib::Fail(lib::Err(path + ": url must be http://127.0.0.1:<port>"));
  while (!s.url.empty() && s.url.back() == '/') s.url.pop_back();
  return s;
}

lib::Error ServerStatusError(const httpc::Response& r) {
  std::string line = std::to_string(r.status);
  // The reason phrase is the app's text, whichever client read it.
  std::string reason(lib::TrimSpace(AppText(r.reason, false)));
  if (!reason.empty()) line += " " + reason;
  return lib::Err("vaela agent server: " + line);
}

lib::Result<httpc::Response> Client::Do(const Call& call, const std::string& method, const std::string& path,
                                        std::string body, const httpc::HeaderList& headers,
                                        std::size_t max_body) const {
  auto server = Discover(home);
  if (!server) return lib::Fail(server.error());
  httpc::Request req;
  req.method = method;
  req.url = server->url + path;
  req.body = std::move(body);
  for (const auto& h : headers) {
    if (lib::AsciiLower(h.first) != "authorization") req.headers.push_back(h);
  }
  req.headers.emplace_back("Authorization", "Bearer " + server->token);
  auto limit = timeout;
  if (call.limit.count() > 0 && (limit.count() <= 0 || call.limit < limit)) limit = call.limit;
  req.timeout = limit;
  req.connect_timeout = limit.count() > 0 ? limit : req.connect_timeout;
  req.max_body = max_body;
  req.truncate_body = true;
  req.stop = call.stop;
  req.http1_only = true;
  // A GET (the hook's banner, the state) needs no HTTP library on a loopback socket.
  auto resp = method == "GET" && req.body.empty()
                  ? LoopbackGet(req.url, req.headers, req.timeout, req.max_body, req.stop)
                  : httpc::Do(req);
  if (!resp) return lib::Fail(ErrNotRunning());
  // A redirect is no answer of the app's: it is never followed (the token would go
  // with it), so the app counts as absent.
  if (resp->status == 401 || resp->status == 403 || (resp->status >= 300 && resp->status < 400)) {
    return lib::Fail(ErrNotRunning());
  }
  return std::move(*resp);
}

lib::Result<std::string> Client::Banner(const Call& call, const std::string& audience,
                                        const std::string& session) const {
  httpc::HeaderList q{{"audience", audience}};
  if (!session.empty()) q.emplace_back("session", session);
  auto resp = Do(call, "GET", "/v1/banner?" + httpc::FormEncode(q), {}, {}, 16'384);
  if (!resp) return lib::Fail(resp.error());
  if (resp->status != 200) return lib::Fail(ServerStatusError(*resp));
  // The banner lands in an agent's context and may be printed: the app's text, cleaned.
  return std::string(lib::TrimSpace(AppText(resp->body, true)));
}

lib::Result<State> Client::GetState(const Call& call, const std::string& audience) const {
  auto resp = Do(call, "GET", "/v1/state?" + httpc::FormEncode({{"audience", audience}}), {}, {}, 65'536);
  if (!resp) return lib::Fail(resp.error());
  if (resp->status != 200) return lib::Fail(ServerStatusError(*resp));
  auto doc = lib::json::Parse(resp->body, {.first_value_only = true});
  if (!doc) return lib::Fail(doc.error());
  if (!doc->is_object()) return lib::Fail(lib::Err("vaela agent server: the state is not a JSON object"));
  State s;
  std::string issued, expires;
  for (lib::Error e : {lib::json::Read(*doc, "v", s.v), lib::json::Read(*doc, "mode", s.mode),
                       lib::json::Read(*doc, "guidance", s.guidance), lib::json::Read(*doc, "confidence", s.confidence),
                       lib::json::Read(*doc, "issued_at", issued), lib::json::Read(*doc, "expires_at", expires),
                       lib::json::Read(*doc, "audience", s.audience), lib::json::Read(*doc, "session", s.session),
                       lib::json::Read(*doc, "blinded", s.blinded), lib::json::Read(*doc, "reason", s.reason)}) {
    if (e) return lib::Fail(e);
  }
  for (auto [text, out] : {std::pair{&issued, &s.issued_at}, std::pair{&expires, &s.expires_at}}) {
    if (text->empty()) continue;
    auto t = lib::ParseRFC3339(*text);
    if (!t) return lib::Fail(t.error());
    *out = *t;
  }
  return s;
}

}  // namespace vaela
