#include "ui/redact.h"

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "lib/coded.h"
#include "lib/plaintext.h"
#include "lib/text.h"

namespace ui {

namespace {

// Query-style parameter names, applied in this order. The first fourteen are the
// well-known ones; client_secret is the secret of OAuth client credentials, which the
// plain "secret" entry never reaches because of the "_" before it.
constexpr std::array<std::string_view, 15> kSecretParams = {
    "token", "access_token", "refresh_token", "id_token", "code",
    "key", "apikey", "api_key", "secret", "signature",
    "sig", "x-amz-signature", "x-amz-credential", "password", "client_secret",
};

bool IsDelimByte(char c) {
  switch (c) {
    case '\t': case '\n': case ' ': case '"': case '&': case '\'': case ')': case ',': case ';':
    case '}':
      return true;
    default:
      return false;
  }
}

bool IsParamNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

size_t ValueEnd(std::string_view s, size_t from) {
  while (from < s.size() && !IsDelimByte(s[from])) ++from;
  return from;
}

// Base64 (standard or URL alphabet, padding optional) that decodes to printable ASCII
// with a ":" in it: the "user:password" of basic credentials.
bool LooksLikeBasicCredentials(std::string_view token) {
  while (!token.empty() && token.back() == '=') token.remove_suffix(1);
  if (token.size() < 4) return false;
  std::string decoded;
  unsigned int acc = 0;
  int bits = 0;
  for (char c : token) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return false;
    acc = (acc << 6) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  bool colon = false;
  for (char c : decoded) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
    if (c == ':') colon = true;
  }
  return colon;
}

// Whether the text before pos ends in "authorization:" (any letter case, blanks allowed).
bool AfterAuthorizationHeader(std::string_view lower, size_t pos) {
  size_t i = pos;
  while (i > 0 && (lower[i - 1] == ' ' || lower[i - 1] == '\t')) --i;
  constexpr std::string_view kHeader = "authorization:";
  return i >= kHeader.size() && lower.substr(i - kHeader.size(), kHeader.size()) == kHeader;
}

enum class Marker { Exact, Bearer, Basic };

// Replaces the token after each occurrence of marker. Exact matches letter case as
// given; the folded forms match any letter case, step over further blanks after the
// marker, and (for basic credentials) redact only what looks like credentials.
std::string RedactAfterImpl(std::string_view s, std::string_view marker, Marker kind) {
  if (marker.empty()) return std::string(s);
  const bool fold = kind != Marker::Exact;
  const std::string lower = fold ? lib::AsciiLower(s) : std::string();
  const std::string needle = fold ? lib::AsciiLower(marker) : std::string(marker);
  std::string_view hay = fold ? std::string_view(lower) : s;

  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t i = hay.find(needle, pos);
    if (i == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    size_t start = i + needle.size();
    if (fold) {
      while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
    }
    size_t end = ValueEnd(s, start);
    if (kind == Marker::Basic && !AfterAuthorizationHeader(lower, i) &&
        !LooksLikeBasicCredentials(s.substr(start, end - start))) {
      out.append(s.substr(pos, start - pos));
      pos = start;
      continue;
    }
    out.append(s.substr(pos, start - pos));
    out.append(kRedacted);
    pos = end;
  }
  return out;
}

// JSON-style keys whose values are secrets, matched in any letter case.
constexpr std::string_view kSecretKeys =
    "access_token|refresh_token|id_token|client_secret|password|passwd|api_key|apikey|"
    "api-key|x-api-key|secret|token|private_key|signature";

struct JsonRules {
  RE2 dquoted;  // "key": "value"
  RE2 squoted;  // 'key': 'value'
  RE2 escaped;  // \"key\": \"value\" (JSON inside a JSON string)
  RE2 number;   // "key": 12345
  JsonRules()
      : dquoted(fmt::format(R"re((?i)("(?:{})"\s*:\s*)"(?:[^"\\]|\\.)*")re", kSecretKeys)),
        squoted(fmt::format(R"re((?i)('(?:{})'\s*:\s*)'(?:[^'\\]|\\.)*')re", kSecretKeys)),
        escaped(fmt::format(R"re((?i)(\\"(?:{})\\"\s*:\s*)\\"[^"]*")re", kSecretKeys)),
        number(fmt::format(R"re((?i)((?:\\"|"|')(?:{})(?:\\"|"|')\s*:\s*)-?[0-9][0-9.eE+-]*)re",
                           kSecretKeys)) {}
};

// Compiled on first use, never at start-up.
const JsonRules& Rules() {
  static const JsonRules rules;
  return rules;
}

std::string RedactJSONKeys(std::string_view s) {
  // Most texts hold no quoted key at all; skip the expressions for them.
  if (s.find(':') == std::string_view::npos) return std::string(s);
  std::string out(s);
  const JsonRules& r = Rules();
  RE2::GlobalReplace(&out, r.dquoted, R"(\1"REDACTED")");
  RE2::GlobalReplace(&out, r.squoted, R"(\1'REDACTED')");
  RE2::GlobalReplace(&out, r.escaped, R"(\1\\"REDACTED\\")");
  RE2::GlobalReplace(&out, r.number, R"(\1REDACTED)");
  return out;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string RedactParam(std::string_view s, std::string_view name) {
  const std::string lower = lib::AsciiLower(s);
  const std::string needle = lib::AsciiLower(name) + "=";
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t i = lower.find(needle, pos);
    if (i == std::string::npos) {
      out.append(s.substr(pos));
      break;
    }
    const size_t end = i + needle.size();
    out.append(s.substr(pos, end - pos));
    if (i > 0 && IsParamNameByte(s[i - 1])) {
      pos = end;  // the tail of a longer name
      continue;
    }
    out.append(kRedacted);
    pos = ValueEnd(s, end);
  }
  return out;
}

std::string RedactAfter(std::string_view s, std::string_view marker) {
  return RedactAfterImpl(s, marker, Marker::Exact);
}

std::string ScrubSecrets(std::string_view s) {
  std::string out(s);
  for (std::string_view name : kSecretParams) out = RedactParam(out, name);
  out = RedactJSONKeys(out);
  out = RedactAfterImpl(out, "Bearer ", Marker::Bearer);
  out = RedactAfterImpl(out, "Basic ", Marker::Basic);
  return out;
}

std::string TruncateBytes(std::string_view s, std::size_t limit) {
  s = lib::TrimSpace(s);
  if (s.size() <= limit) return std::string(s);
  size_t cut = limit;
  if (limit > 0) {
    size_t space = s.rfind(' ', limit - 1);
    if (space != std::string_view::npos && space > limit / 2) cut = space;
  }
  // Never leave half a character behind.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(lib::TrimSpace(s.substr(0, cut)));
  out += "…";
  return out;
}

std::string ServerMessage(std::string_view body) {
  body = lib::TrimSpace(body);
  if (body.empty()) return {};
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  for (const char* key : {"message", "detail", "error_description", "error", "title"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) continue;
    const std::string& v = it->get_ref<const std::string&>();
    std::string_view trimmed = lib::TrimSpace(v);
    if (trimmed.empty()) continue;
    return TruncateBytes(ScrubSecrets(trimmed), kMessageLimit);
  }
  return {};
}

std::string APIDetail(int status, std::string_view body) {
  std::string msg = ServerMessage(body);
  if (!msg.empty()) return msg;
  if (status > 0) return fmt::format("The server rejected the request (HTTP {}).", status);
  return {};
}

std::string SafeErr(const lib::Error& err) {
  if (!err) return {};
  return TruncateBytes(ScrubSecrets(err.Message()), kMessageLimit);
}

std::string SafeURL(std::string_view url) {
  std::string_view u = lib::TrimSpace(url);
  for (char c : u) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return {};
  }
  if (size_t hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);

  std::string scheme;
  std::string_view rest = u;
  for (size_t i = 0; i < u.size(); ++i) {
    if (u[i] == ':') {
      if (i == 0) return {};  // a colon before any scheme: not a URL
      scheme = lib::AsciiLower(u.substr(0, i));
      rest = u.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(u[i], i == 0)) break;  // no scheme: a path
  }
  if (!rest.starts_with("//")) return {};  // a path or an opaque URL: no host
  rest.remove_prefix(2);
  size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty() || authority.starts_with(':')) return {};
  if (authority.find_first_of(" <>\"{}|\\^`") != std::string_view::npos) return {};

  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  out += "//";
  out += authority;
  out += tail;
  return out;
}

namespace {

// The cleaned text (lib::PlainText: whole escape sequences, controls and bidi controls
// gone) without the tabs and, unless kept, the line feeds it leaves.
std::string PlainWithout(std::string_view s, bool keep_lines) {
  std::string plain = lib::PlainText(s);
  std::string out;
  out.reserve(plain.size());
  for (char c : plain) {
    if (c == '\t' || (c == '\n' && !keep_lines)) continue;
    out += c;
  }
  return std::string(lib::TrimSpace(out));
}

}  // namespace

std::string Printable(std::string_view s) { return PlainWithout(s, false); }

std::string PrintableLines(std::string_view s) {
  std::string lines;
  lines.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      lines += s[i];
    } else if (i + 1 >= s.size() || s[i + 1] != '\n') {
      lines += '\n';
    }
  }
  return PlainWithout(lines, true);
}

std::string platformText(const std::string& s) { return TruncateBytes(Printable(ScrubSecrets(s)), kPlatformTextLimit); }

lib::Error scrubbedError(const lib::Error& err) {
  // Only the usage error type passes: a server's text may well begin like a parser's.
  if (!err || lib::IsCLIError(err) || err.Holds<lib::UsageError>()) return err;
  std::string safe = SafeErr(err);
  if (safe == err.Message()) return err;
  return lib::Wrap(std::move(safe), err);
}

}  // namespace ui
