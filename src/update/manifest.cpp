/*
 * Fetches release manifests, reduces them to one Manifest record, orders versions and keeps a
 * record in a JSON cache file. Fetch checks the URL, GetManifest follows redirects itself under
 * one deadline, and ParseManifest chooses between the dist form, projected onto a linux x86-64
 * archive, and the simple form. The cache stores the simple form, so ReadCache parses it with the
 * same ParseSimple as a download. Failures come back as error values, and ReadCache depends on the
 * exact text of one of them.
 */
#include "update/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/files.h"
#include "lib/json.h"
#include "lib/text.h"

namespace update {
namespace {

constexpr std::size_t kMaxManifestBody = 256 * 1024;
// Counts requests, not redirects: the first request plus nine followed redirects.
constexpr int kMaxRequests = 10;
constexpr std::size_t kMaxCacheFile = 1 << 20;

// The scheme and host of an absolute URL, or nothing when it has no scheme.
struct URLParts {
  std::string scheme;
  // Holds no port, user info or IPv6 brackets; empty when no "//" follows the scheme.
  std::string host;
};

std::optional<URLParts> SplitURL(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return URLParts{};  // no scheme at all
  std::string_view scheme = url.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  // The scan covers the whole URL, so a space or control character in the path makes it malformed
  // too.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f) return std::nullopt;
  }
  URLParts parts{std::string(scheme), ""};
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return parts;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
  } else {
    parts.host = std::string(authority.substr(0, authority.find(':')));
  }
  return parts;
}

std::string JSONQuote(std::string_view s) { return lib::json::Dump(lib::json::Value(std::string(s)), {.escape_html = false}); }

std::string TrimLeadingSlashes(std::string_view p) {
  while (p.starts_with('/')) p.remove_prefix(1);
  return std::string(p);
}

}  // namespace

// Fills in the version, URL and SHA-256 and leaves the other fields at their defaults. A document
// without an artifacts array still succeeds, so its version can be compared even when there is
// nothing to download.
lib::Result<Manifest> ProjectDistManifest(const lib::json::Value& doc, std::string_view manifest_url) {
  std::string version;
  if (auto pkg = doc.find("package"); pkg != doc.end() && pkg->is_object()) {
    if (auto v = pkg->find("version"); v != pkg->end() && v->is_string()) version = v->get<std::string>();
  }
  if (version.empty()) return lib::Fail(lib::Err("dist manifest missing package.version"));
  Manifest m;
  m.Version = version;
  auto arts = doc.find("artifacts");
  if (arts == doc.end() || !arts->is_array()) return m;
  // A missing or non-string field reads as empty here, so one odd artifact does not fail the whole
  // manifest. ParseSimple is stricter and reports a wrong type.
  auto text = [](const lib::json::Value& a, const char* key) {
    auto it = a.find(key);
    return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& a : *arts) {
    if (!a.is_object()) continue;
    std::string path = text(a, "path");
    // Either test is enough: an artifact with no platform fields still qualifies when its file is
    // named like "tessarin_1.4.0_linux_amd64.tar.gz".
    if (!MatchesPlatform(text(a, "platform"), text(a, "arch")) && !MatchesArtifactFilename(path)) continue;
    std::string lower = lib::AsciiLower(path);
    // Only archive forms the apply can open qualify; anything else is another
    // platform's installer or a bare file we would not know how to unpack.
    if (!lower.ends_with(".tar.gz") && !lower.ends_with(".tgz") && !lower.ends_with(".zip")) continue;
    m.SHA256 = text(a, "sha256");
    m.URL = ResolveArtifactURL(manifest_url, version, path);
    break;
  }
  return m;
}

namespace {

// An absent key and a null both leave the field at its default, while any other non-string value
// is an error. Unknown keys are ignored.
lib::Result<Manifest> ParseSimple(const lib::json::Value& doc) {
  if (!doc.is_object()) return lib::Fail(lib::Err("parse manifest: manifest is not a JSON object"));
  Manifest m;
  auto text = [&](const char* key, std::string& out) -> lib::Error {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return lib::Err(fmt::format("parse manifest: {} is not a string", key));
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, field] : {std::pair{"version", &m.Version}, {"channel", &m.Channel}, {"sha256", &m.SHA256},
                            {"url", &m.URL}, {"release_notes_url", &m.ReleaseNotesURL}}) {
    if (auto err = text(key, *field)) return lib::Fail(err);
  }
  std::string published;
  if (auto err = text("published_at", published)) return lib::Fail(err);
  // An empty date counts as none and leaves the zero time.
  if (!published.empty()) {
    auto t = lib::ParseRFC3339(published);
    if (!t) return lib::Fail(lib::WrapWith("parse manifest", t.error()));
    m.PublishedAt = *t;
  }
  // ReadCache compares this message word for word to tell an entry without a version from a broken
  // one, so both places must change together.
  if (m.Version.empty()) return lib::Fail(lib::Err("manifest missing version field"));
  return m;
}

// Writes the form that ParseSimple reads back. Empty strings are left out because a missing key
// reads as empty again. The date is written even when zero, as 0001-01-01T00:00:00Z.
lib::json::Value ManifestJSON(const Manifest& m) {
  lib::json::Value v = lib::json::Value::object();
  v["published_at"] = lib::FormatRFC3339(m.PublishedAt, lib::TimeDigits::kNanos);
  v["version"] = m.Version;
  if (!m.Channel.empty()) v["channel"] = m.Channel;
  if (!m.SHA256.empty()) v["sha256"] = m.SHA256;
  if (!m.URL.empty()) v["url"] = m.URL;
  if (!m.ReleaseNotesURL.empty()) v["release_notes_url"] = m.ReleaseNotesURL;
  return v;
}

}  // namespace


VersionParts NormalizeVersion(std::string_view v) {
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // Cutting the suffix first keeps its digits and dots out of the numbers. Without a suffix the
  // search gives npos and the whole text stays.
  v = v.substr(0, v.find_first_of("-+"));
  std::int64_t parts[3] = {0, 0, 0};
  int i = 0;
  for (char c : v) {
    // A saturated part stays at INT64_MAX on further digits, because that value is itself above
    // the limit tested here.
    if (c >= '0' && c <= '9') {
      // Saturate rather than overflow: a version of twenty digits is nonsense, not UB.
      if (parts[i] > (INT64_MAX - 9) / 10) parts[i] = INT64_MAX;
      else parts[i] = parts[i] * 10 + (c - '0');
    } else if (c == '.') {
      if (++i == 3) break;
    } else {
      break;
    }
  }
  return {parts[0], parts[1], parts[2]};
}

// Parts compare as numbers, so 1.9.0 is older than 1.10.0. The order is strict: for "v1.2.3" and
// "1.2.3" the answer is false both ways round.
bool CompareVersions(std::string_view a, std::string_view b) {
  VersionParts pa = NormalizeVersion(a), pb = NormalizeVersion(b);
  if (pa.major != pb.major) return pa.major < pb.major;
  if (pa.minor != pb.minor) return pa.minor < pb.minor;
  if (pa.patch != pb.patch) return pa.patch < pb.patch;
  // Reached only when the numbers tie. The raw texts are searched because NormalizeVersion dropped
  // the suffixes: "1.5.0-rc.1" against "1.5.0" gives true and false, hence older.
  bool sa = a.find_first_of("-+") != std::string_view::npos;
  bool sb = b.find_first_of("-+") != std::string_view::npos;
  return sa && !sb;
}

// An empty error means the URL is allowed. Fetch applies this to the starting URL and GetManifest
// to redirect targets.
lib::Error RequireSecureManifestURL(std::string_view url) {
  auto parts = SplitURL(url);
  if (!parts) return lib::Err("invalid manifest URL: malformed URL " + JSONQuote(url));
  std::string scheme = lib::AsciiLower(parts->scheme);
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (httpc::IsLoopbackHost(parts->host)) return {};
    return lib::Err(fmt::format("insecure http manifest URL not allowed (host {}); HTTPS is required", JSONQuote(parts->host)));
  }
  return lib::Err(fmt::format("unsupported manifest URL scheme {}; HTTPS is required", JSONQuote(parts->scheme)));
}

// Three spellings of one architecture are accepted after trimming and lower-casing. On false, the
// caller still tries the file name.
bool MatchesPlatform(std::string_view platform, std::string_view arch) {
  std::string p = lib::AsciiLower(lib::TrimSpace(platform));
  std::string a = lib::AsciiLower(lib::TrimSpace(arch));
  if (p.empty() || a.empty() || p == "unknown" || a == "unknown") return false;
  return p == "linux" && (a == "amd64" || a == "x86_64" || a == "x64");
}

bool MatchesArtifactFilename(std::string_view path) {
  std::string p = lib::AsciiLower(lib::TrimSpace(path));
  if (p.empty()) return false;
  // The view points into p, which must outlive it. Only the last path component counts, so a
  // directory named "linux_amd64" does not match.
  std::string_view name = p;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  constexpr std::string_view kTag = "_linux_amd64";
  auto at = name.find(kTag);
  if (at == std::string_view::npos) return false;
  auto end = at + kTag.size();
  // The tag must end the name or be followed by a separator. This accepts "_linux_amd64-musl.tgz"
  // and rejects "_linux_amd64v3.tar.gz", a different build.
  return end == name.size() || name[end] == '-' || name[end] == '.' || name[end] == '_';
}

// Two cuts at a slash remove the file name and then the channel directory. An empty result means
// there is no such directory, and ResolveArtifactURL then falls back to the manifest's own.
std::string VersionBaseURL(std::string_view manifest_url, std::string_view version) {
  if (version.empty()) return "";
  auto last = manifest_url.rfind('/');
  if (last == std::string_view::npos) return "";
  std::string_view dir = manifest_url.substr(0, last);
  auto channel = dir.rfind('/');
  if (channel == std::string_view::npos) return "";
  return fmt::format("{}/v{}/", dir.substr(0, channel), version);
}

// An absolute URL is kept as it is. Otherwise the path is joined to the version directory, or else
// to the manifest's directory. Both bases end in a slash, so leading slashes of the path are
// dropped to avoid doubling it.
std::string ResolveArtifactURL(std::string_view manifest_url, std::string_view version, std::string_view path) {
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
  if (std::string base = VersionBaseURL(manifest_url, version); !base.empty()) return base + TrimLeadingSlashes(path);
  auto last = manifest_url.rfind('/');
  if (last == std::string_view::npos) return std::string(path);
  return std::string(manifest_url.substr(0, last + 1)) + TrimLeadingSlashes(path);
}

// The schema is matched by prefix, so the text after it, such as "v1", does not affect the choice.
// JSON that is not an object goes on to ParseSimple, which rejects it.
lib::Result<Manifest> ParseManifest(std::string_view body, std::string_view manifest_url) {
  auto doc = lib::json::Parse(body);
  if (doc && doc->is_object()) {
    auto schema = doc->find("schema");
    if (schema != doc->end() && schema->is_string() && schema->get<std::string>().starts_with("tessarin.dist.manifest.")) {
      return ProjectDistManifest(*doc, manifest_url);
    }
  }
  if (!doc) return lib::Fail(lib::WrapWith("parse manifest", doc.error()));
  return ParseSimple(*doc);
}

lib::Result<httpc::Response> GetManifest(std::stop_token stop, const ManifestGet& get) {
  // Fixed once, so all hops share the limit: with 5 seconds and 2 spent on the first request, the
  // next gets about 3. The steady clock keeps wall-clock changes out of it.
  auto deadline = std::chrono::steady_clock::now() + get.limit;
  std::string url = get.url;
  for (int request = 1;; ++request) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return lib::Fail(lib::Err("request: context deadline exceeded"));
    httpc::Request req;
    req.url = url;
    req.headers = {{"Accept", "application/json"}, {"User-Agent", get.user_agent}};
    req.timeout = left;
    req.connect_timeout = std::min(left, req.connect_timeout);
    req.max_body = get.max_body;
    req.truncate_body = true;
    req.stop = stop;
    auto resp = httpc::Do(req);
    if (!resp) return lib::Fail(lib::WrapWith("request", resp.error()));
    int status = resp->status;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || resp->Header("Location").empty()) return resp;
    if (request >= kMaxRequests) return lib::Fail(lib::Err("request: stopped after 10 redirects"));
    // Location may be relative, so it is resolved against the URL just asked, not the first one.
    std::string next = httpc::ResolveLocation(url, std::string(resp->Header("Location")));
    // Checked before the next request, so a refused target gets no traffic.
    if (auto err = RequireSecureManifestURL(next)) return lib::Fail(lib::WrapWith("request", lib::WrapWith("insecure redirect", err)));
    url = next;
  }
}

lib::Result<Manifest> Fetch(std::stop_token stop, const std::string& manifest_url) {
  if (auto err = RequireSecureManifestURL(manifest_url)) return lib::Fail(err);
  auto resp = GetManifest(stop, {manifest_url, "tessarin-cli/update-check", std::chrono::seconds(5), kMaxManifestBody});
  if (!resp) return lib::Fail(resp.error());
  // A redirect without a Location also ends here, as an error naming its 3xx status.
  if (resp->status != 200) return lib::Fail(lib::Err(fmt::format("manifest {} returned status {}", manifest_url, resp->status)));
  return ParseManifest(resp->body, manifest_url);
}

// An empty path switches the cache off: reading finds no entry, and writing and clearing succeed
// without doing anything.
std::string CachePath() {
  std::string dir = config::UserCacheDir();
  if (!dir.empty()) return dir + "/update-check.json";
  auto home = config::HomeDir();
  if (home && !home->empty()) return *home + "/.tessarin/update-check.json";
  return "";
}

lib::Result<CacheRead> ReadCache(const std::string& path, const std::string& manifest_url) {
  CacheRead out;
  if (path.empty()) return out;
  auto file = lib::ReadRegularFile(path, kMaxCacheFile);
  if (file.error) return out;
  auto doc = lib::json::Parse(file.text);
  if (!doc) return lib::Fail(lib::WrapWith("parse cache", doc.error()));
  if (!doc->is_object()) return lib::Fail(lib::Err("parse cache: not a JSON object"));
  std::string url, checked;
  if (auto it = doc->find("manifest_url"); it != doc->end() && it->is_string()) url = it->get<std::string>();
  if (auto it = doc->find("checked_at"); it != doc->end() && it->is_string()) checked = it->get<std::string>();
  auto m = doc->find("manifest");
  if (m == doc->end()) return out;
  auto parsed = ParseSimple(*m);
  if (!parsed) {
    // An entry without a version counts as no entry, so the cache acts as empty; other parse
    // failures are reported.
    if (parsed.error().Message() == "manifest missing version field") return out;
    return lib::Fail(lib::Wrap("parse cache: " + parsed.error().Message(), parsed.error()));
  }
  // Compared after parsing, so a broken entry is an error even when it belongs to another URL. An
  // empty manifest_url accepts any entry.
  if (!manifest_url.empty() && manifest_url != url) return out;
  if (!checked.empty()) {
    auto t = lib::ParseRFC3339(checked);
    if (!t) return lib::Fail(lib::WrapWith("parse cache", t.error()));
    out.checked_at = *t;
  }
  out.manifest = std::move(*parsed);
  return out;
}

// Stamps the entry with the current time, so checked_at tells when it was written, not when the
// release was published.
lib::Error WriteCache(const std::string& path, const std::string& manifest_url, const Manifest& manifest) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return lib::Err("mkdir cache: " + ec.message());
  lib::json::Value entry = lib::json::Value::object();
  entry["checked_at"] = lib::FormatRFC3339(lib::UtcTime(std::chrono::system_clock::now()), lib::TimeDigits::kNanos);
  if (!manifest_url.empty()) entry["manifest_url"] = manifest_url;
  entry["manifest"] = ManifestJSON(manifest);
  auto text = lib::json::Write(entry, {.indent = 2});
  if (!text) return text.error();
  // Stored whole through a synced temporary file: a cut-off cache would make every
  // later command's notice fail to parse it.
  if (auto err = lib::WriteFileAtomic(path, *text, {.mode = 0644, .refuse_link = true})) return lib::WrapWith("write tmp", err);
  return {};
}

lib::Error ClearCache(const std::string& path) {
  if (path.empty()) return {};
  // A file that is already gone counts as cleared, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lib::Err(fmt::format("remove {}: {}", path, lib::ErrnoText(errno)));
  return {};
}

}  // namespace update
