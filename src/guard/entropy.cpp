// The high-entropy token finder: secrets without a known prefix (generated passwords,
// raw API keys, signing secrets) are caught by their look. Most long random-looking
// strings in an agent's traffic are not secrets, though, so the finder passes over
// digests, data URIs, base64 blocks, public object ids of well-known services, encoded
// files and public keys, document ids inside links, and text that reads like words or
// decodes to readable text.
//
// One pass over the text; every test looks only at the token, its own line and the
// lines next to it, or a fixed number of bytes before it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/ascii.h"
#include "guard/detect.h"

namespace guard {
namespace {

constexpr std::size_t kMinToken = 20;
constexpr std::size_t kMaxToken = 256;
constexpr std::size_t kMinWholeToken = 24;
constexpr std::size_t kMinBlockLine = 40;

bool IsTokenByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '_' || c == '-';
}
bool IsSeparator(char c) { return c == '-' || c == '_' || c == '/'; }
using ascii::EndsWith;
using ascii::EqualFold;
using ascii::IsDigit;
using ascii::IsLower;
using ascii::IsUpper;
using ascii::Lower;
using ascii::LowerCopy;
using ascii::StartsWith;
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Public ids of AI vendors, payment and hosting services: they look random and are
// passed around openly.
constexpr std::array<std::string_view, 26> kPublicPrefixes = {
    "toolu_", "srvtoolu_", "msg_",  "msgbatch_", "req_",  "chatcmpl-", "call_",    "resp_",    "asst_",
    "thread_", "trig_",    "cus_",  "pi_",       "pm_",   "ch_",       "evt_",     "sub_",     "seti_",
    "acct_",  "price_",    "prod_", "cs_live_",  "cs_test_", "dpl_",   "prj_",     "team_"};

// The base64 starts of file formats and of public-key encodings.
constexpr std::array<std::string_view, 17> kBlobPrefixes = {
    "iVBORw0KGgo",                   // PNG
    "/9j/",                          // JPEG
    "R0lGOD",                        // GIF
    "UklGR",                         // RIFF
    "JVBERi0",                       // PDF
    "PHN2Zy",                        // SVG
    "PD94bWwg",                      // XML
    "H4sI",                          // gzip
    "UEsDB",                         // ZIP
    "MFkwEwYHKoZIzj0CAQYI",          // DER EC P-256 public key
    "MHYwEAYHKoZIzj0CAQYFK4EEACI",   // DER EC P-384 public key
    "MCowBQYDK2Vw",                  // DER Ed25519 public key
    "MIIBIjANBgkqhkiG9w0BAQEFAAOC",  // DER RSA 2048-bit public key
    "MIICIjANBgkqhkiG9w0BAQEFAAOC",  // DER RSA 4096-bit public key
    "AAAAC3NzaC1lZDI1NTE5",          // OpenSSH Ed25519 public key
    "AAAAB3NzaC1yc2E",               // OpenSSH RSA public key
    "AAAAE2VjZHNhLXNoYTItbmlzdHA",   // OpenSSH ECDSA public key
};

// Stripe's publishable keys are meant to be shipped in web pages.
constexpr std::array<std::string_view, 2> kPublishablePrefixes = {"pk_live_", "pk_test_"};

// A link host up to and including the dot before its top-level domain, and its path
// templates, which begin with that top-level-domain label.
struct LinkHost {
  std::string_view host;
  std::array<std::string_view, 9> templates;  // unused entries are empty
  bool figma = false;
};
constexpr std::array<LinkHost, 4> kLinkHosts = {{
    {"claude.", {"ai/artifact/", "ai/code/artifact/"}, false},
    {"docs.google.",
     {"com/document/d/e/", "com/spreadsheets/d/e/", "com/presentation/d/e/", "com/forms/d/e/", "com/document/d/",
      "com/spreadsheets/d/", "com/presentation/d/", "com/drawings/d/", "com/forms/d/"},
     false},
    {"drive.google.", {"com/file/d/", "com/drive/folders/"}, false},
    {"figma.", {"com/file/", "com/design/", "com/board/", "com/proto/", "com/slides/", "com/make/"}, true},
}};

bool IsQuoteTrim(char c) {
  return c == '"' || c == '\'' || c == '`' || c == '+' || c == ',' || c == ';' || c == '=' || c == '\t' || c == ' ';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// White space off both ends, then quotes, "+", ",", ";", "=", tabs and blanks: what
// wraps a line of a base64 block quoted in source code.
std::string_view TrimQuotes(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && IsQuoteTrim(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsQuoteTrim(s.back())) s.remove_suffix(1);
  return s;
}

bool HashPrefixed(std::string_view text, std::size_t a, std::size_t b) {
  static constexpr std::array<std::string_view, 8> kBefore = {"sha1-", "sha256-", "sha384-", "sha512-",
                                                              "h1:",   "sha256:", "sha512:", "md5-"};
  static constexpr std::array<std::string_view, 5> kStart = {"sha1-", "sha256-", "sha384-", "sha512-", "md5-"};
  std::size_t from = a >= 8 ? a - 8 : 0;
  std::string before = LowerCopy(text.substr(from, a - from));
  for (auto p : kBefore) {
    if (EndsWith(before, p)) return true;
  }
  std::string head = LowerCopy(text.substr(a, std::min<std::size_t>(8, b - a)));
  for (auto p : kStart) {
    if (StartsWith(head, p)) return true;
  }
  return false;
}

bool InDataURI(std::string_view text, std::size_t a) {
  std::size_t from = a >= 64 ? a - 64 : 0;
  std::string_view win = text.substr(from, a - from);
  std::size_t k = win.rfind(";base64,");
  if (k == std::string_view::npos || k + 8 != win.size()) return false;
  return win.substr(0, k).find("data:") != std::string_view::npos;
}

// Whether text[from, to) is empty after TrimQuotes. Any byte that TrimQuotes cannot
// remove answers at once, so a long line costs only the bytes next to the token.
bool TrimsToNothing(std::string_view span) {
  for (char c : span) {
    if (!IsAsciiSpace(c) && !IsQuoteTrim(c)) return false;
  }
  return TrimQuotes(span).empty();
}

// The token at [a, b) alone on its line, apart from quotes and white space.
bool Base64Line(std::string_view text, std::size_t a, std::size_t b, std::size_t& line_start,
                std::size_t& line_end) {
  std::size_t s = a;
  while (s > 0 && text[s - 1] != '\n') {
    char c = text[s - 1];
    if (!IsAsciiSpace(c) && !IsQuoteTrim(c)) return false;
    --s;
  }
  std::size_t e = b;
  while (e < text.size() && text[e] != '\n') {
    char c = text[e];
    if (!IsAsciiSpace(c) && !IsQuoteTrim(c)) return false;
    ++e;
  }
  if (!TrimsToNothing(text.substr(s, a - s)) || !TrimsToNothing(text.substr(b, e - b))) return false;
  line_start = s;
  line_end = e;
  return true;
}

bool BlockLine(std::string_view line) {
  line = TrimSpace(TrimQuotes(line));
  if (line.size() < kMinBlockLine) return false;
  for (unsigned char c : line) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '-' || c == '=' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsBlob(std::string_view text, std::size_t a, std::size_t b) {
  std::string_view t = text.substr(a, b - a);
  for (auto p : kPublishablePrefixes) {
    if (StartsWith(t, p)) return true;
  }
  for (auto p : kPublicPrefixes) {
    if (StartsWith(t, p)) return true;
  }
  for (auto p : kBlobPrefixes) {
    if (StartsWith(t, p)) return true;
  }
  if (t.size() < kMinBlockLine) return false;
  std::size_t ls = 0, le = 0;
  if (!Base64Line(text, a, b, ls, le)) return false;
  if (ls > 0) {
    std::size_t prev_end = ls - 1;  // the newline that ends the line before
    std::size_t prev_start = 0;
    if (prev_end > 0) {
      std::size_t nl = text.rfind('\n', prev_end - 1);
      if (nl != std::string_view::npos) prev_start = nl + 1;
    }
    if (BlockLine(text.substr(prev_start, prev_end - prev_start))) return true;
  }
  if (le < text.size()) {
    std::size_t next_start = le + 1;
    std::size_t next_end = text.find('\n', next_start);
    if (next_end == std::string_view::npos) next_end = text.size();
    if (BlockLine(text.substr(next_start, next_end - next_start))) return true;
  }
  return false;
}

// Whether a public prefix ends at offset c of the token, as the whole start of the
// token or right after a separator.
bool AfterPublicPrefix(std::string_view t, std::size_t c) {
  for (auto p : kPublicPrefixes) {
    if (c < p.size()) continue;
    std::size_t at = c - p.size();
    if (t.substr(at, p.size()) != p) continue;
    if (at == 0 || IsSeparator(t[at - 1])) return true;
  }
  return false;
}

// The offset past the template's parts in the token, skipping "u/<digits>/" before the
// second and later path words; nullopt when the token does not follow the template.
std::optional<std::size_t> CutLinkPath(std::string_view t, std::string_view tmpl) {
  std::size_t off = 0;
  std::size_t index = 0;
  while (!tmpl.empty()) {
    std::size_t slash = tmpl.find('/');
    std::size_t len = slash == std::string_view::npos ? tmpl.size() : slash + 1;
    std::string_view part = tmpl.substr(0, len);
    tmpl.remove_prefix(len);
    if (part.empty()) continue;
    if (index >= 2 && t.size() > off + 2 && t[off] == 'u' && t[off + 1] == '/') {
      std::size_t d = off + 2;
      while (d < t.size() && IsDigit(t[d])) ++d;
      if (d > off + 2 && d < t.size() && t[d] == '/') off = d + 1;
    }
    if (t.size() - off < part.size() || !EqualFold(t.substr(off, part.size()), part)) return std::nullopt;
    off += part.size();
    ++index;
  }
  return off;
}

// The path segment of the token starting at from: up to the next "/" or the end.
std::size_t SegmentEnd(std::string_view t, std::size_t from) {
  std::size_t e = t.find('/', from);
  return e == std::string_view::npos ? t.size() : e;
}

bool HostBoundary(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '/' || c == '.' || c == '(' || c == '[' ||
         c == '<' || c == '"' || c == '\'' || c == '`';
}

void EntropySegments(std::string_view text, std::size_t a, std::size_t b, std::vector<Finding>& out) {
  std::string_view t = text.substr(a, b - a);
  auto add = [&](std::size_t s, std::size_t e) {
    out.push_back(Finding{.Kind = "high_entropy",
                          .Category = "secret",
                          .Start = a + s,
                          .End = a + e,
                          .text = std::string(t.substr(s, e - s))});
  };
  if (t.find_first_of("-_/") == std::string_view::npos) {
    if (t.size() >= kMinWholeToken && LooksRandom(t)) add(0, t.size());
    return;
  }
  std::vector<Window> ids = LinkIDs(text, a, b);
  std::size_t s = 0;
  while (s <= t.size()) {
    std::size_t e = s;
    while (e < t.size() && !IsSeparator(t[e])) ++e;
    if (e - s >= kMinToken) {
      bool in_id = std::any_of(ids.begin(), ids.end(),
                               [&](const Window& w) { return w.start <= a + s && a + e <= w.end; });
      if (!in_id && !AfterPublicPrefix(t, s) && LooksRandom(t.substr(s, e - s))) add(s, e);
    }
    s = e + 1;
  }
}

}  // namespace

double Shannon(std::string_view s) {
  if (s.empty()) return 0;
  std::array<std::size_t, 256> counts{};
  for (unsigned char c : s) ++counts[c];
  double n = static_cast<double>(s.size());
  double h = 0;
  for (std::size_t c : counts) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

bool IsName(std::string_view s) {
  std::size_t n = s.size();
  std::size_t counted = 0;
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    if (IsUpper(s[j])) ++j;
    std::size_t k = j;
    while (k < n && IsLower(s[k])) ++k;
    if (k - j >= 2 && k - i >= 3) {
      counted += k - i;
      i = k;
    } else {
      ++i;
    }
  }
  std::size_t letters = 0, vowels = 0;
  for (char c : s) {
    if (IsUpper(c) || IsLower(c)) ++letters;
    switch (Lower(c)) {
      case 'a': case 'e': case 'i': case 'o': case 'u': ++vowels; break;
      default: break;
    }
  }
  if (letters == 0) return false;
  return static_cast<double>(counted) >= 0.6 * static_cast<double>(n) &&
         static_cast<double>(vowels) >= 0.25 * static_cast<double>(letters);
}

bool DecodeBase64Unpadded(std::string_view s, bool url_safe, std::string& out) {
  out.clear();
  if (s.size() % 4 == 1) return false;
  auto value = [url_safe](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url_safe ? '-' : '+')) return 62;
    if (c == (url_safe ? '_' : '/')) return 63;
    return -1;
  };
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    int v = value(c);
    if (v < 0) {
      out.clear();
      return false;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

bool IsEncodedText(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  bool url = s.find_first_of("-_") != std::string_view::npos;
  std::string dec;
  if (!DecodeBase64Unpadded(s, url, dec) || dec.empty()) return false;
  std::size_t printable = 0, spaces = 0;
  for (unsigned char c : dec) {
    if ((c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n') ++printable;
    if (c == ' ') ++spaces;
  }
  if (static_cast<double>(printable) < 0.95 * static_cast<double>(dec.size())) return false;
  return spaces >= 2 || dec.front() == '{' || Shannon(dec) < 3.5;
}

bool LooksRandom(std::string_view s) {
  if (s.size() < kMinToken) return false;
  if (std::all_of(s.begin(), s.end(), [](char c) { return IsHex(c) || c == '-'; })) return false;
  if (StartsWith(s, "eyJ")) return false;
  bool upper = false, lower = false, digit = false;
  auto cls = [](char c) { return IsUpper(c) ? 0 : IsLower(c) ? 1 : IsDigit(c) ? 2 : 3; };
  std::size_t changes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    upper |= IsUpper(s[i]);
    lower |= IsLower(s[i]);
    digit |= IsDigit(s[i]);
    if (i > 0 && cls(s[i]) != cls(s[i - 1])) ++changes;
  }
  if (!upper || !lower || !digit) return false;
  if (static_cast<double>(changes) < 0.28 * static_cast<double>(s.size() - 1)) return false;
  if (IsName(s) || IsEncodedText(s)) return false;
  double need = std::min(0.9 * std::log2(static_cast<double>(s.size())), 4.0);
  return Shannon(s) >= need;
}

std::vector<Window> LinkIDs(std::string_view text, std::size_t a, std::size_t b) {
  std::string_view t = text.substr(a, b - a);
  for (const LinkHost& h : kLinkHosts) {
    if (a < h.host.size()) continue;
    std::size_t hs = a - h.host.size();
    if (!EqualFold(text.substr(hs, h.host.size()), h.host)) continue;
    if (hs > 0 && !HostBoundary(text[hs - 1])) continue;
    for (std::string_view tmpl : h.templates) {
      if (tmpl.empty()) break;
      auto e = CutLinkPath(t, tmpl);
      if (!e) continue;
      std::size_t id_end = SegmentEnd(t, *e);
      if (id_end == *e) break;  // an empty id: this host has nothing, try the next
      std::vector<Window> out{{a + *e, a + id_end}};
      if (h.figma) {
        std::string rest = LowerCopy(t.substr(id_end));
        std::size_t br = rest.find("/branch/");
        if (br != std::string::npos) {
          std::size_t bs = id_end + br + 8;
          std::size_t be = SegmentEnd(t, bs);
          if (be > bs) out.push_back({a + bs, a + be});
        }
      }
      return out;
    }
  }
  return {};
}

std::vector<Finding> HighEntropy(std::string_view text) {
  std::vector<Finding> out;
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!IsTokenByte(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && IsTokenByte(static_cast<unsigned char>(text[j]))) ++j;
    std::size_t len = j - i;
    if (len >= kMinToken && len <= kMaxToken && !HashPrefixed(text, i, j) && !InDataURI(text, i) &&
        !IsBlob(text, i, j)) {
      EntropySegments(text, i, j, out);
    }
    i = j;
  }
  return out;
}

}  // namespace guard
