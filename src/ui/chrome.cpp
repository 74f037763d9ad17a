/*
 * Builds the header, key bar and error block as painted lines, and finds the readable message in
 * the text of a failed HTTP call. Layout measures the text before paint goes on, so colour never
 * shifts a column. ErrorFor runs the detail through HumanDetail and the hint through TrySplit, and
 * Error::Lines then draws the result. HumanDetail relies on HTTPCause, which lets Cause strip the
 * status and search the JSON with FindMessage before DropControls filters what comes out.
 */
#include "ui/chrome.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ui/blocks_util.h"
#include "ui/textfmt.h"

namespace ui {

using blocks_util::HasPrefix;
using blocks_util::Spaces;
using blocks_util::TrimSpace;
using theme::Token;

// ---- Header and key bar ----

std::vector<std::string> Header(const std::vector<std::string>& crumbs, std::string_view right,
                                int width, const Painter& p) {
  std::string left = p.Paint(Token::Brand, false, "●") + " " + p.Strong("tessarin");
  // Carries the same text as left but without paint, and it is the one that gets measured. A
  // change to one must be made to the other, or the right text no longer ends at the edge.
  std::string plain = "● tessarin";
  for (size_t i = 0; i < crumbs.size(); ++i) {
    const bool last = i + 1 == crumbs.size();
    left += p.Faint(" › ") + (last ? p.Strong(crumbs[i]) : p.Muted(crumbs[i]));
    plain += " › " + crumbs[i];
  }
  const int left_width = Width(plain);
  std::string line = left;
  if (!right.empty()) {
    if (width > 0) {
      // Four cells are reserved as the smallest gap. With a left part of 10 cells, a width of 30
      // leaves room for 16, and a width of 25 leaves 11, so the right text is dropped.
      const int room = width - left_width - 4;
      if (room >= 12) {
        std::string r = Truncate(right, room);
        line += Spaces(width - left_width - Width(r)) + p.Faint(r);
      }
    } else {
      line += "    " + p.Faint(right);
    }
  }
  return {line, p.Faint(blocks_util::Repeat("─", width > 0 ? width : left_width))};
}

std::string ChipText(std::string_view key) {
  // Splitting a lone slash would give only empty parts and lose the key, so it is answered first.
  if (TrimSpace(key) == "/") return "/";
  std::vector<std::string> parts;
  for (const std::string& part : blocks_util::Split(key, "/")) {
    std::string t = TrimSpace(part);
    if (!t.empty()) parts.push_back(std::move(t));
  }
  if (parts.size() > 1) {
    for (std::string& part : parts) {
      if (blocks_util::Upper(part) == "ENTER") part = "⏎";
    }
  }
  return blocks_util::Join(parts, "/");
}

std::string KeyBar(const std::vector<Key>& keys, const Painter& p) {
  std::vector<std::string> entries;
  for (const Key& k : keys) {
    std::string chip = ChipText(k.key);
    if (chip.empty()) continue;
    std::string entry = p.Chip(chip);
    if (!k.label.empty()) entry += " " + p.Muted(k.label);
    entries.push_back(std::move(entry));
  }
  return blocks_util::Join(entries, "   ");
}

// Must repeat KeyBar's rules exactly: the same skipped keys, 3 cells between entries, 2 for the
// spaces inside a chip and 1 before a label.
int KeyBarWidth(const std::vector<Key>& keys) {
  int total = 0;
  bool first = true;
  for (const Key& k : keys) {
    std::string chip = ChipText(k.key);
    if (chip.empty()) continue;
    if (!first) total += 3;
    first = false;
    total += Width(chip) + 2;
    if (!k.label.empty()) total += 1 + Width(k.label);
  }
  return total;
}

std::vector<Key> ParseHints(std::string_view s) {
  std::vector<Key> out;
  for (const std::string& raw : blocks_util::Split(s, "·")) {
    std::string piece = TrimSpace(raw);
    if (piece.empty()) continue;
    Key k;
    // Two spaces end a key that itself contains a space, as in "ctrl c  quit". This has to be
    // tried before the single space, which would take "ctrl" as the key.
    if (size_t two = piece.find("  "); two != std::string::npos && two > 0) {
      k.key = piece.substr(0, two);
      k.label = TrimSpace(std::string_view(piece).substr(two));
    } else if (size_t sp = piece.find(' '); sp != std::string::npos && sp > 0) {
      k.key = piece.substr(0, sp);
      k.label = TrimSpace(std::string_view(piece).substr(sp));
      // "↑ / ↓ move": alternatives written with spaces around the slash.
      while (HasPrefix(k.label, "/ ")) {
        std::string rest = TrimSpace(std::string_view(k.label).substr(2));
        if (size_t next = rest.find(' '); next != std::string::npos) {
          k.key += " / " + rest.substr(0, next);
          k.label = TrimSpace(std::string_view(rest).substr(next));
        } else {
          k.key += " / " + rest;
          k.label.clear();
        }
      }
    } else {
      k.key = piece;
    }
    k.key = blocks_util::Join(blocks_util::Split(k.key, " / "), "/");
    out.push_back(std::move(k));
  }
  return out;
}

// ---- The error block ----

std::vector<std::string> Error::Lines(const Painter& p, int width) const {
  const std::string prefix = bar ? p.Err("▌") + " " : "";
  // The bar and its space take two cells, so everything below is laid out in what remains. A
  // result of zero or less counts as no limit.
  const int layout = bar && width > 0 ? width - 2 : width;

  std::string t = title.empty() ? "Something went wrong" : title;
  if (!t.empty() && t.back() == '.') t.pop_back();

  std::vector<std::string> out;
  std::string first = p.Err("✗") + " " + p.Strong(t);
  if (!code.empty()) {
    int gap = 3;
    if (layout > 0) {
      // The 2 stands for the mark and its space. "Denied" with an 11-cell code at width 30 gives
      // 30 - 6 - 11 - 2 = 11 spaces. A gap of 3 or less falls back to 3, even if the line then
      // passes the width.
      const int flush = layout - Width(t) - Width(code) - 2;
      if (flush > 3) gap = flush;
    }
    first += Spaces(gap) + p.Faint(code);
  }
  out.push_back(std::move(first));

  const int inner = layout > 0 ? layout - 2 : 0;
  if (std::string d = TrimSpace(detail); !d.empty()) {
    for (const std::string& line : Wrap(d, inner)) out.push_back("  " + p.Muted(line));
  }

  if (!try_.empty() || !notes.empty()) {
    out.emplace_back();
    out.push_back("  " + p.Label("Try"));
    if (!try_.empty()) {
      std::vector<std::string> items = TryList{.title = "", .items = try_}.Lines(p, inner);
      // The list's own label is replaced by the one above.
      for (size_t i = 1; i < items.size(); ++i) out.push_back("  " + items[i]);
    }
    for (const std::string& note : notes) {
      // Notes are indented four cells, two more than the detail, so they wrap two cells sooner.
      for (const std::string& line : Wrap(note, inner - 2)) out.push_back("    " + p.Text(line));
    }
  }

  if (!keys.empty()) {
    out.emplace_back();
    out.push_back("  " + KeyBar(keys, p));
  }

  if (bar) {
    // Added last so that the blank separator lines carry the bar too.
    for (std::string& line : out) line = prefix + line;
  }
  return out;
}

Error ErrorFor(std::string title, std::string code, std::string_view detail, std::string_view hint) {
  TrySplitResult split = TrySplit(hint);
  return Error{.title = std::move(title),
               .code = std::move(code),
               .detail = HumanDetail(detail),
               .try_ = std::move(split.tries),
               .notes = std::move(split.prose)};
}

// ---- HTTP causes ----

namespace {

std::string NonBlank(const nlohmann::json& v) {
  if (!v.is_string()) return {};
  return TrimSpace(v.get_ref<const std::string&>());
}

// Error bodies nest "error" objects a level or two; a body nested deeper than this is
// not a message worth digging for, and stopping keeps a hostile body off the stack.
constexpr int kMaxDepth = 16;

// The message keys of an object win over anything nested in it, and the first text that is not
// blank ends the search. Non-string and blank values count as absent.
std::string FindMessage(const nlohmann::json& obj, int depth = 0) {
  for (const char* key : {"message", "error_description", "detail", "title"}) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (std::string m = NonBlank(*it); !m.empty()) return m;
  }
  for (const char* key : {"error", "errors"}) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    std::string m;
    // At the limit only nested objects and arrays are skipped; a plain string under the same key
    // is still read.
    if ((it->is_object() || it->is_array()) && depth >= kMaxDepth) continue;
    if (it->is_object()) {
      m = FindMessage(*it, depth + 1);
    } else if (it->is_array()) {
      for (const auto& el : *it) {
        if (!el.is_object()) continue;
        m = FindMessage(el, depth + 1);
        if (!m.empty()) break;
      }
    } else {
      m = NonBlank(*it);
    }
    if (!m.empty()) return m;
  }
  return {};
}

// Server texts reach the terminal through the error block: control characters (the
// escape that starts a terminal sequence, carriage returns, C1 controls) are dropped so
// that a response body cannot move the cursor, retitle the window or hide text. Line
// breaks and tabs stay; the block wraps them.
std::string DropControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) continue;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // Skips the second byte as well, since a continuation byte left alone would be invalid
        // UTF-8. Other pairs starting with C2, such as "·" (C2 B7), pass through.
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string Cause(std::string_view s) {
  std::string t = TrimSpace(s);
  if (t.empty()) return t;
  // In "HTTP 404: gone" the colon sits at index 8, within the limit of 11.
  if (HasPrefix(t, "HTTP ")) {
    // Only a short status prefix ("HTTP 404: ") counts; a colon further on is text.
    if (size_t at = t.find(": "); at != std::string::npos && at >= 1 && at <= 11) {
      t = TrimSpace(std::string_view(t).substr(at + 2));
    }
  }
  if (t.empty() || t.front() != '{') return t;
  // With exceptions off, invalid JSON yields a discarded value, which is not an object, so the
  // text is returned unchanged.
  nlohmann::json obj = nlohmann::json::parse(t, nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) return t;
  return FindMessage(obj);
}

}  // namespace

std::string HTTPCause(std::string_view s) { return TrimSpace(DropControls(Cause(s))); }

std::string HumanDetail(std::string_view detail) {
  std::string t = TrimSpace(DropControls(detail));
  const bool json = HasPrefix(t, "{");
  if (json || HasPrefix(t, "HTTP ")) {
    if (std::string cause = HTTPCause(t); !cause.empty()) return cause;
    // A raw JSON body is not for people; a plain HTTP status line still says something.
    if (json) return {};
  }
  return t;
}

}  // namespace ui
