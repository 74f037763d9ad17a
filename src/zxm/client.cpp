// The client of the platform's schema service. Every answer comes wrapped as
// {"data": ...}; the client tells a refusal (Failure) from a transport or decoding
// failure and decides nothing else.
#include <fmt/format.h>

#include "httpc/httpc.h"
#include "lib/json.h"
#include "lib/text.h"
#include "zxm/zxm.h"

namespace zxm {
namespace {

using lib::json::Value;

// One path segment: "/", "?", "#", "%" and spaces never leave it.
std::string Segment(std::string_view s) { return httpc::PercentEncode(s, "-_.~"); }

// Marks an answer that arrived but could not be understood. Transport errors and errors in the
// caller's own documents go out without this prefix, so the message tells them apart.
lib::Error Decoding(const lib::Error& e) { return lib::Err("decode platform response: " + e.Message()); }

// Gives a member back as JSON text instead of a decoded value. A missing member and a null one
// both become the empty string, while a JSON string keeps its quotes: the member "cli" comes back
// as five characters.
std::string Raw(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return lib::json::Dump(*it, {.escape_html = false});
}

// Turns the text returned by call into an object. Empty text, which is what Raw gives for missing
// or null "data", becomes an empty object, so the readers after it simply find no members.
lib::Result<Value> Object(std::string_view json) {
  if (json.empty()) return Value::object();
  auto v = lib::json::Parse(json, {.keep_number_text = false});
  if (!v) return lib::Fail(Decoding(v.error()));
  if (!v->is_object()) return lib::Fail(Decoding(lib::Err("json: cannot unmarshal " + lib::json::KindOf(*v) + " into a record")));
  return v;
}

// Unlike ReadState and ReadValidation, this refuses null: an entry in a list of versions has to be
// an object. Reading stops at the first bad member and may leave out half filled; the callers drop
// it in that case.
lib::Error ReadVersion(const Value& v, Version& out) {
  if (!v.is_object()) return lib::Err("json: cannot unmarshal " + lib::json::KindOf(v) + " into a version");
  if (lib::Error e = lib::json::Read(v, "version", out.Number)) return e;
  out.Document = Raw(v, "document");
  if (lib::Error e = lib::json::Read(v, "catalog_engine", out.CatalogEngine)) return e;
  out.Source = Raw(v, "source");
  if (lib::Error e = lib::json::Read(v, "published_at", out.PublishedAt)) return e;
  if (lib::Error e = lib::json::Read(v, "published_by", out.PublishedBy)) return e;
  return {};
}

// A null state is accepted and leaves out as the caller made it.
lib::Error ReadState(const Value& v, State& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return lib::Err("json: cannot unmarshal " + lib::json::KindOf(v) + " into a schema state");
  if (lib::Error e = lib::json::Read(v, "app_id", out.AppID)) return e;
  if (lib::Error e = lib::json::Read(v, "management", out.Management)) return e;
  out.Draft = Raw(v, "draft");
  if (lib::Error e = lib::json::Read(v, "draft_revision", out.DraftRevision)) return e;
  auto it = v.find("latest");
  // Latest is set only after the whole version has been read. It stays unset when the member is
  // missing or null, and EditedOnPlatform relies on that to tell whether anything was published.
  if (it != v.end() && !it->is_null()) {
    Version latest;
    if (lib::Error e = ReadVersion(*it, latest)) return e;
    out.Latest = std::move(latest);
  }
  return {};
}

// Keeps "not sent" apart from "sent but empty": a missing or null list leaves out unset, while []
// gives a list with no items. EncodeIssues writes the two back as null and [].
lib::Error ReadIssues(const Value& v, const char* key, std::optional<std::vector<Issue>>& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return {};
  if (!it->is_array()) return lib::Err(fmt::format("json: field \"{}\" is not a list", key));
  // Done before the loop, so that an empty list still counts as present.
  out.emplace();
  for (const Value& i : *it) {
    if (!i.is_object()) return lib::Err(fmt::format("json: an item of \"{}\" is not an object", key));
    Issue issue;
    if (lib::Error e = lib::json::Read(i, "path", issue.Path)) return e;
    if (lib::Error e = lib::json::Read(i, "code", issue.Code)) return e;
    if (lib::Error e = lib::json::Read(i, "message", issue.Message)) return e;
    out->push_back(std::move(issue));
  }
  return {};
}

lib::Error ReadValidation(const Value& v, Validation& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return lib::Err("json: cannot unmarshal " + lib::json::KindOf(v) + " into a validation");
  if (lib::Error e = lib::json::Read(v, "valid", out.Valid)) return e;
  if (lib::Error e = lib::json::Read(v, "catalog_engine", out.CatalogEngine)) return e;
  if (lib::Error e = ReadIssues(v, "errors", out.Errors)) return e;
  return ReadIssues(v, "warnings", out.Warnings);
}

// The id is encoded as a single segment, so "a/b c" gives /v1/apps/a%2Fb%20c and cannot add path
// levels. Callers append their fixed suffixes after it, unencoded.
std::string AppPath(std::string_view id) { return "/v1/apps/" + Segment(id); }

}  // namespace

std::string Failure::Message() const {
  return fmt::format("platform API HTTP {}: {}", Status, lib::TrimSpace(Body));
}

// Reads what it can from the refusal and never fails: a body that is not a JSON object gives empty
// details, and a member of the wrong type is passed over without affecting the others.
Failure::Details Failure::Detail() const {
  Details d;
  auto v = lib::json::Parse(Body);
  if (!v || !v->is_object()) return d;
  if (auto it = v->find("code"); it != v->end() && it->is_string()) d.Code = it->get<std::string>();
  if (auto it = v->find("message"); it != v->end() && it->is_string()) d.Message = it->get<std::string>();
  if (auto it = v->find("fields"); it != v->end() && it->is_object()) {
    // Values stay JSON text whatever their type: the number 3 becomes "3", and a string keeps its
    // quotes.
    for (auto f = it->begin(); f != it->end(); ++f) d.Fields[f.key()] = lib::json::Dump(f.value(), {.escape_html = false});
  }
  return d;
}

// Management "code" rules it out whatever else is set. Otherwise one trace of work is enough: with
// "ui", draft revision 0 and a published version 2 the answer is true, while an empty state gives
// false.
bool State::EditedOnPlatform() const { return Management != "code" && (DraftRevision > 0 || Latest.has_value()); }

// For validation text that the caller already holds. Errors come back without the prefix the
// client adds to its own decoding failures, and the text null gives a default Validation.
lib::Result<Validation> DecodeValidation(std::string_view json) {
  auto v = lib::json::Parse(json);
  if (!v) return lib::Fail(v.error());
  Validation out;
  if (lib::Error e = ReadValidation(*v, out)) return lib::Fail(e);
  return out;
}

std::string EncodeIssues(const std::optional<std::vector<Issue>>& issues) {
  if (!issues) return "null";
  Value a = Value::array();
  for (const Issue& i : *issues) {
    Value o = Value::object();
    o["path"] = i.Path;
    o["code"] = i.Code;
    o["message"] = i.Message;
    a.push_back(std::move(o));
  }
  return lib::json::Dump(a, {.escape_html = false});
}

// Every request goes through here. It returns the JSON text of "data", empty if there is none, and
// has three kinds of error: the transport's own, passed on unchanged; a Failure for a refusal; and
// a decoding error for an answer that is not a JSON object.
lib::Result<std::string> Client::call(std::stop_token stop, const std::string& method, const std::string& path,
                                      const std::string* body) const {
  httpc::Request req;
  req.method = method;
  std::string base = BaseURL;
  // Takes off one slash at most, so a base address with or without it gives the same result; the
  // part added next begins with its own.
  if (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + "/platform" + path;
  req.headers = {{"Authorization", "Bearer " + Token}, {"Accept", "application/json"}};
  // A null pointer means a request without a body, and then no Content-Type is sent either.
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  // An unset organisation or tenant leaves its header out instead of sending it blank.
  if (!Org.empty()) req.headers.emplace_back("X-Org-ID", Org);
  if (!Tenant.empty()) req.headers.emplace_back("X-Tenant-ID", Tenant);
  req.timeout = PerCall;
  req.max_body = kMaxAnswer;
  req.truncate_body = true;  // what lies beyond the cap is not read
  req.stop = stop;
  auto r = httpc::Do(req);
  if (!r) return lib::Fail(r.error());
  // Tested before the body is parsed, so a refusal that is not JSON, or was cut at the cap, still
  // reaches the caller as a Failure with its status.
  if (r->status >= 400) return lib::Fail(Failure(r->status, std::move(r->body)));
  auto env = lib::json::Parse(r->body);
  if (!env) return lib::Fail(Decoding(env.error()));
  if (!env->is_object()) return lib::Fail(Decoding(lib::Err("json: cannot unmarshal " + lib::json::KindOf(*env) + " into the answer")));
  return Raw(*env, "data");
}

// Hands the text to DecodeCatalog without going through Object, so an answer without "data" is for
// DecodeCatalog to judge and does not turn into an empty object first.
lib::Result<Catalog> Client::GetCatalog(std::stop_token stop) const {
  auto data = call(stop, "GET", "/v1/zxm/output-catalog", nullptr);
  if (!data) return lib::Fail(data.error());
  auto c = DecodeCatalog(*data);
  if (!c) return lib::Fail(Decoding(c.error()));
  return c;
}

lib::Result<App> Client::GetApp(std::stop_token stop, std::string_view id) const {
  auto data = call(stop, "GET", AppPath(id), nullptr);
  if (!data) return lib::Fail(data.error());
  auto v = Object(*data);
  if (!v) return lib::Fail(v.error());
  App a;
  // Each pair holds a pointer into a, so the loop fills the fields in place.
  for (auto [key, out] : {std::pair{"app_id", &a.AppID}, std::pair{"name", &a.Name}, std::pair{"os", &a.OS}}) {
    if (lib::Error e = lib::json::Read(*v, key, *out)) return lib::Fail(Decoding(e));
  }
  return a;
}

lib::Result<State> Client::GetState(std::stop_token stop, std::string_view id) const {
  auto data = call(stop, "GET", AppPath(id) + "/zxm-schema", nullptr);
  if (!data) return lib::Fail(data.error());
  auto v = Object(*data);
  if (!v) return lib::Fail(v.error());
  State s;
  if (lib::Error e = ReadState(*v, s)) return lib::Fail(Decoding(e));
  return s;
}

lib::Result<std::vector<Version>> Client::Versions(std::stop_token stop, std::string_view id) const {
  auto data = call(stop, "GET", AppPath(id) + "/zxm-schema/versions", nullptr);
  if (!data) return lib::Fail(data.error());
  auto v = Object(*data);
  if (!v) return lib::Fail(v.error());
  std::vector<Version> out;
  auto it = v->find("versions");
  // No list means no versions, which is a normal result and not an error. Versions that are sent
  // keep the platform's order.
  if (it == v->end() || it->is_null()) return out;
  if (!it->is_array()) return lib::Fail(Decoding(lib::Err("json: field \"versions\" is not a list")));
  for (const Value& item : *it) {
    Version ver;
    if (lib::Error e = ReadVersion(item, ver)) return lib::Fail(Decoding(e));
    out.push_back(std::move(ver));
  }
  return out;
}

// The document is parsed before anything is sent, so malformed text fails here without a request.
// An answer that finds the document invalid is still a success of this call: look at Valid and
// Errors, not only at the result.
lib::Result<Validation> Client::Validate(std::stop_token stop, std::string_view id, std::string_view doc) const {
  auto draft = lib::json::Parse(doc);
  if (!draft) return lib::Fail(draft.error());
  Value body = Value::object();
  body["draft"] = std::move(*draft);
  std::string text = lib::json::Dump(body, {.escape_html = false});
  auto data = call(stop, "POST", AppPath(id) + "/zxm-schema/draft:validate", &text);
  if (!data) return lib::Fail(data.error());
  if (data->empty()) return Validation{};
  auto v = lib::json::Parse(*data);
  if (!v) return lib::Fail(Decoding(v.error()));
  Validation out;
  if (lib::Error e = ReadValidation(*v, out)) return lib::Fail(Decoding(e));
  return out;
}

// Sends base_version every time, even when it is 0, and the other members only when they are set;
// a FromVersion of 0 means none. The members go out in the order they are added here.
lib::Result<PublishResult> Client::Publish(std::stop_token stop, std::string_view id, const PublishRequest& req) const {
  Value body = Value::object();
  body["base_version"] = req.BaseVersion;
  if (!req.Document.empty()) {
    auto d = lib::json::Parse(req.Document);
    if (!d) return lib::Fail(d.error());
    body["document"] = std::move(*d);
  }
  if (req.FromVersion != 0) body["from_version"] = req.FromVersion;
  if (req.TakeOver) body["take_over"] = true;
  if (!req.Source.empty()) {
    // Parsed so that it is embedded as a JSON value; the plain text would arrive as one quoted
    // string.
    auto s = lib::json::Parse(req.Source);
    if (!s) return lib::Fail(s.error());
    body["source"] = std::move(*s);
  }
  std::string text = lib::json::Dump(body, {.escape_html = false});
  auto data = call(stop, "POST", AppPath(id) + "/zxm-schema:publish", &text);
  if (!data) return lib::Fail(data.error());
  auto v = Object(*data);
  if (!v) return lib::Fail(v.error());
  PublishResult out;
  // Either part may be missing from the answer; its half of the result then keeps its defaults.
  if (auto it = v->find("schema"); it != v->end()) {
    if (lib::Error e = ReadState(*it, out.Schema)) return lib::Fail(Decoding(e));
  }
  if (auto it = v->find("validation"); it != v->end()) {
    if (lib::Error e = ReadValidation(*it, out.Valid)) return lib::Fail(Decoding(e));
  }
  return out;
}

}  // namespace zxm
