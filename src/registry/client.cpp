// The registry client: manifest requests with a bearer token, the registry's two error
// body forms, and manifests decoded from outside JSON.
#include <fmt/format.h>

#include <cctype>

#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/json.h"
#include "lib/queue.h"
#include "lib/text.h"
#include "lib/timefmt.h"
#include "registry/registry.h"
#include "ui/redact.h"

namespace registry {

namespace {

using lib::json::Value;

// A text member; NUL bytes would cut the text short wherever it names a file or URL.
lib::Error ReadText(const Value& obj, std::string_view key, std::string& out) {
  if (auto err = lib::json::Read(obj, key, out)) return err;
  // JSON can carry a NUL as an escape, and std::string keeps it, so the search covers the whole
  // text and not just the part a C string would show.
  if (out.find('\0') != std::string::npos) return lib::Err(fmt::format("json: field \"{}\" holds a NUL byte", key));
  return {};
}

// Checks shapes and copies fields, but judges neither signature nor completeness. An absent or
// null package, artifact list, download or compat is accepted and leaves its defaults, so an empty
// object decodes without error; callers have to refuse an empty package name themselves.
lib::Result<ClientManifest> FromValue(const Value& v) {
  if (!v.is_object()) return lib::Fail(lib::Err("json: cannot unmarshal " + lib::json::KindOf(v) + " into a manifest"));
  ClientManifest m;
  if (auto err = ReadText(v, "schema", m.Schema)) return lib::Fail(err);
  if (const Value* p = lib::json::FindCI(v, "package"); p && !p->is_null()) {
    if (!p->is_object()) return lib::Fail(lib::Err("json: cannot unmarshal " + lib::json::KindOf(*p) + " into field \"package\""));
    if (auto err = ReadText(*p, "name", m.PackageName)) return lib::Fail(err);
    if (auto err = ReadText(*p, "version", m.PackageVersion)) return lib::Fail(err);
  }
  // Spelling out std::pair once fixes the element type for the braces after it. Each pointer leads
  // into the manifest, so reading a field fills it in place, and the first failure ends the
  // decoding.
  for (auto [k, f] : {std::pair{"channel", &m.Channel}, {"issued_at", &m.IssuedAt}, {"expires_at", &m.ExpiresAt},
                      {"key_id", &m.KeyID}, {"signature", &m.Signature}}) {
    if (auto err = ReadText(v, k, *f)) return lib::Fail(err);
  }
  if (const Value* arts = lib::json::FindCI(v, "artifacts"); arts && !arts->is_null()) {
    if (!arts->is_array()) return lib::Fail(lib::Err("json: cannot unmarshal " + lib::json::KindOf(*arts) + " into field \"artifacts\""));
    // One malformed entry fails the whole manifest instead of being skipped, so a caller never
    // works with a partial list. The order of the reply is kept.
    for (const Value& a : *arts) {
      if (!a.is_object()) return lib::Fail(lib::Err("json: cannot unmarshal " + lib::json::KindOf(a) + " into an artifact"));
      Artifact art;
      for (auto [k, f] : {std::pair{"id", &art.ID}, {"platform", &art.Platform}, {"kind", &art.Kind},
                          {"path", &art.Path}, {"sha256", &art.SHA256}}) {
        if (auto err = ReadText(a, k, *f)) return lib::Fail(err);
      }
      if (auto err = lib::json::Read(a, "size_bytes", art.SizeBytes)) return lib::Fail(err);
      if (const Value* d = lib::json::FindCI(a, "download"); d && !d->is_null()) {
        if (!d->is_object()) return lib::Fail(lib::Err("json: cannot unmarshal " + lib::json::KindOf(*d) + " into field \"download\""));
        if (auto err = ReadText(*d, "url", art.Download.URL)) return lib::Fail(err);
        if (auto err = ReadText(*d, "expires_at", art.Download.ExpiresAt)) return lib::Fail(err);
      }
      m.Artifacts.push_back(std::move(art));
    }
  }
  // Compat is set only when the object is there, which keeps "no compat given" apart from a compat
  // without a version.
  if (const Value* c = lib::json::FindCI(v, "compat"); c && !c->is_null()) {
    if (!c->is_object()) return lib::Fail(lib::Err("json: cannot unmarshal " + lib::json::KindOf(*c) + " into field \"compat\""));
    ManifestCompat compat;
    if (auto err = ReadText(*c, "abi_version", compat.ABIVersion)) return lib::Fail(err);
    m.Compat = compat;
  }
  return m;
}

// Replies, error bodies and manifest texts all pass through here, so the same depth limit holds
// for each of them.
lib::Result<Value> ParseBody(std::string_view body) {
  // Manifests are shallow; a deep document is not one.
  return lib::json::Parse(body, {.max_depth = 16});
}

std::string Trim(std::string_view s) { return std::string(lib::TrimSpace(s)); }

}  // namespace

// Tells whether the download address runs out within the margin by the local clock. With an expiry
// of 12:05 and a margin of ten minutes, 12:00 gives true because 12:10 is later; at 11:55 the two
// are equal and the answer is still false. An expiry that does not parse counts as not expiring.
bool Artifact::URLExpiring(std::chrono::seconds margin) const {
  auto t = lib::ParseRFC3339(Download.ExpiresAt);
  if (!t) return false;
  auto soon = lib::Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() + margin));
  return soon > *t;
}

lib::Result<ClientManifest> ParseManifestJSON(std::string_view json) {
  auto v = ParseBody(json);
  if (!v) return lib::Fail(v.error());
  return FromValue(*v);
}

lib::Result<ClientManifest> parseManifestPayload(std::string_view payload) {
  auto m = ParseManifestJSON(payload);
  if (!m) return lib::Fail(lib::Wrap("parse signed manifest payload: " + m.error().Message(), m.error()));
  // Decoding accepts a document without a package, so this check is what turns such a payload into
  // an error.
  if (m->PackageName.empty()) return lib::Fail(lib::Err("invalid manifest: missing package name"));
  return m;
}

std::string RequestError::Message() const { return userFacingRequestError(*this); }

// Picks the text by code first, compared without regard to case, so NOT_FOUND and not_found read
// the same. A known code wins over the server's own message, which is used only for other codes;
// the last sentence covers a reply with neither. The HTTP status plays no part.
std::string userFacingRequestError(const RequestError& e) {
  std::string code = lib::AsciiLower(e.Code);
  if (code == "forbidden") return "You do not have access to this package or channel for your account.";
  if (code == "not_found") {
    return "No published release matches this request. For the runtime SDK, use the latest channel and a platform, "
           "for example:\n"
           "  tessarin install runtime --channel latest --platform ios\n"
           "  tessarin install runtime --channel latest --platform android\n"
           "(A \"stable\" channel is not available yet. If you have not signed in, run: tessarin login)";
  }
  if (code == "rate_limited") return "The registry is rate-limiting requests. Wait a moment and try again.";
  if (code == "unauthorized") return "Authentication failed. Run 'tessarin login' and try again.";
  if (!e.Message_.empty()) return e.Message_;
  return "The registry request failed. Please try again in a moment.";
}

namespace {

// The registry's own words, as every road shows them: secrets scrubbed, no control
// characters, cut. Codes and trace ids are short; anything longer is not one.
std::string ServerText(std::string_view s, std::size_t limit) {
  // Scrubbing comes before cutting because it needs the whole text: a secret cut in half might no
  // longer be recognised.
  return ui::TruncateBytes(ui::Printable(ui::ScrubSecrets(s)), limit);
}

RequestError Cleaned(RequestError r) {
  r.Message_ = ServerText(r.Message_, ui::kMessageLimit);
  r.Code = ServerText(r.Code, 64);
  // Tested after the cleaning, so a code that cleaning leaves empty gets the placeholder as well.
  if (r.Code.empty()) r.Code = "UNKNOWN";
  r.TraceID = ServerText(r.TraceID, 128);
  return r;
}

// The registry's two error body forms, as sent.
RequestError ParseRegistryError(int status, std::string_view body) {
  // Tries the flat form first, then the nested one. A body that is not JSON or fits neither form
  // leaves only the status, and the caller's cleaning then fills in the code.
  RequestError r;
  r.HTTPStatus = status;
  auto v = ParseBody(body);
  if (v && v->is_object()) {
    std::string code, message, error, trace;
    bool success = true, have_success = false;
    // The reads run in order and stop at the first failure, so a single field of the wrong type
    // rules out the flat form.
    bool flat_ok = !lib::json::Read(*v, "code", code) && !lib::json::Read(*v, "message", message) &&
                   !lib::json::Read(*v, "trace_id", trace);
    // The member "error" has two roles: as text it is a spare message for the flat form, as an
    // object it is the nested form.
    const Value* err_member = lib::json::FindCI(*v, "error");
    if (err_member && err_member->is_string()) error = err_member->get<std::string>();
    else if (err_member && !err_member->is_null() && !err_member->is_object()) flat_ok = false;
    // A missing or non-boolean "success" is not taken as false; the flag records that the reply
    // really said so.
    if (const Value* s = lib::json::FindCI(*v, "success"); s && s->is_boolean()) {
      success = s->get<bool>();
      have_success = true;
    }
    // A code is enough by itself. Without one, the reply must say success false and give some
    // text: {"success":false,"error":"busy"} becomes UNKNOWN with the message "busy", while
    // {"message":"busy"} alone is not taken as an error body.
    if (flat_ok && (!code.empty() || (have_success && !success && (!message.empty() || !error.empty())))) {
      r.Message_ = Trim(message);
      if (r.Message_.empty()) r.Message_ = Trim(error);
      r.Code = code.empty() ? "UNKNOWN" : code;
      r.TraceID = Trim(trace);
      return r;
    }
    if (err_member && err_member->is_object()) {
      std::string ncode, nmsg;
      // The nested form needs a code, as in {"error":{"code":"forbidden"}}. Its message is
      // optional, so a failed read of it is ignored.
      if (!lib::json::Read(*err_member, "code", ncode) && !ncode.empty()) {
        (void)lib::json::Read(*err_member, "message", nmsg);
        r.Code = ncode;
        r.Message_ = nmsg;
        return r;
      }
    }
  }
  return r;
}

}  // namespace

RequestError parseRegistryErrorResponse(int status, std::string_view body) {
  // Parsing keeps the text as sent; the cleaning here runs on whichever form was found, so callers
  // get no raw server text.
  return Cleaned(ParseRegistryError(status, body));
}

std::string DefaultConfig() { return config::RegistryURL(); }

Client::Client(std::string base_url, TokenFunc token) : base_(std::move(base_url)), token_(std::move(token)) {
  // The request paths begin with a slash, so one at the end of the base would be doubled.
  if (!base_.empty() && base_.back() == '/') base_.pop_back();
}

lib::Result<ClientManifest> Client::GetLatest(std::stop_token stop, const std::string& package,
                                              const std::string& channel, const std::string& platform) const {
  httpc::HeaderList q{{"channel", channel}, {"package", package}};
  // An empty platform is left out of the query altogether, not sent as an empty value.
  if (!platform.empty()) q.emplace_back("platform", platform);
  return doGetManifest(stop, base_ + "/releases/latest?" + httpc::FormEncode(q));
}

lib::Result<ClientManifest> Client::GetVersion(std::stop_token stop, const std::string& package,
                                               const std::string& version, const std::string& platform) const {
  httpc::HeaderList q{{"package", package}};
  if (!platform.empty()) q.emplace_back("platform", platform);
  // The version comes from a flag or a lock file: escaped, it stays one path segment,
  // and one of dots alone would not name a version at all.
  if (version.empty() || version.find_first_not_of('.') == std::string::npos)
    return lib::Fail(lib::Err(fmt::format("invalid version {} for {}", lib::Quote(version), package)));
  return doGetManifest(stop, base_ + "/releases/" + httpc::PathEscape(version) + "/manifest?" + httpc::FormEncode(q));
}

lib::Error Client::Healthz(std::stop_token stop) const {
  httpc::Request req;
  req.url = base_ + "/healthz";
  req.stop = stop;
  // The body serves only as detail in the error text, so 64 KiB is plenty and a longer one need
  // not fail the check.
  req.max_body = 64 << 10;
  req.truncate_body = true;
  auto r = httpc::Do(req);
  if (!r) return lib::Wrap("health check failed: " + r.error().Message(), r.error());
  if (r->status != 200) return lib::Err(fmt::format("health check returned {}: {}", r->status, r->body));
  return {};
}

// Fetches one manifest and returns it only after verification. The steps go from address check to
// token, request, status and JSON, then to the signed form or, if there is none, the plain one.
// Each failure gets a prefix naming its step, except cancellation and the registry's own errors.
lib::Result<ClientManifest> Client::doGetManifest(std::stop_token stop, const std::string& url) const {
  // The token is asked for only once the address may carry it.
  if (auto err = httpc::CheckURL(url)) return lib::Fail(lib::Wrap("registry request failed: " + err.Message(), err));
  // A client without a token function goes on with an empty token; only a function that reports an
  // error ends the request here.
  auto token = token_ ? token_(stop) : lib::Result<std::string>(std::string());
  if (!token) return lib::Fail(lib::Wrap("auth required: " + token.error().Message(), token.error()));
  httpc::Request req;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(30);
  req.max_body = kMaxManifestBody;
  req.stop = stop;
  req.share_connections = true;
  auto r = httpc::Do(req);
  if (!r) {
    // A cancelled request is no fault of the registry, so its error goes back unchanged.
    if (r.error().Matches(lib::Cancelled())) return lib::Fail(r.error());
    if (r.error().Holds<httpc::BodyTooLargeError>())
      return lib::Fail(lib::Wrap("failed to read response: " + r.error().Message(), r.error()));
    return lib::Fail(lib::Wrap("registry request failed: " + r.error().Message(), r.error()));
  }
  // Only 200 carries a manifest; other success codes are treated as registry errors too.
  if (r->status != 200) return lib::Fail(parseRegistryErrorResponse(r->status, r->body));
  auto v = ParseBody(r->body);
  if (!v || !v->is_object()) {
    lib::Error e = v ? lib::Err("json: cannot unmarshal " + lib::json::KindOf(*v) + " into a manifest reply") : v.error();
    return lib::Fail(lib::Wrap("failed to parse manifest: " + e.Message(), e));
  }
  const Value* signed_m = lib::json::FindCI(*v, "signed_manifest");
  // A signed manifest that is present decides the outcome. If it is malformed or fails
  // verification the call ends with that error and does not turn to the plain form in the same
  // reply.
  if (signed_m && !signed_m->is_null()) {
    SignedManifestEnvelope env;
    lib::Error e;
    if (!signed_m->is_object()) e = lib::Err("json: cannot unmarshal " + lib::json::KindOf(*signed_m) + " into field \"signed_manifest\"");
    for (auto [k, f] : {std::pair{"alg", &env.Alg}, {"key_id", &env.KeyID}, {"payload", &env.Payload},
                        {"signature", &env.Signature}}) {
      // The first error is kept and stops further reads, which also protects the case above where
      // the member is not an object.
      if (!e) e = lib::json::Read(*signed_m, k, *f);
    }
    if (e) return lib::Fail(lib::Wrap("failed to parse manifest: " + e.Message(), e));
    auto m = VerifyEnvelope(&env, std::chrono::system_clock::now());
    if (!m) return lib::Fail(lib::Wrap("manifest verification failed: " + m.error().Message(), m.error()));
    return m;
  }
  const Value* plain = lib::json::FindCI(*v, "manifest");
  if (plain && !plain->is_null()) {
    auto m = FromValue(*plain);
    if (!m) return lib::Fail(lib::Wrap("failed to parse manifest: " + m.error().Message(), m.error()));
    // A plain manifest without a package name is not verified at all; it falls through to the
    // error at the end.
    if (!m->PackageName.empty()) {
      if (auto err = VerifyManifest(&*m, std::chrono::system_clock::now()))
        return lib::Fail(lib::Wrap("manifest verification failed: " + err.Message(), err));
      // The plain form's signature does not cover "compat".
      m->Compat.reset();
      return m;
    }
  }
  // Reached when the reply has neither form, as with {}, or when the plain one names no package.
  return lib::Fail(lib::Err("invalid manifest: missing package name"));
}

}  // namespace registry
