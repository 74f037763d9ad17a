/*
 * Turns an organisation's name and id into the text shown to people. DisplayOrgName picks the
 * source, HumanizeOrgID cuts prefix and tail off an id, and TitleizeSlug capitalises the words
 * that remain. An empty result from HumanizeOrgID means "not of that form" and sends the choice on
 * to the next fallback.
 */
#include "auth/org_display.h"

#include <utf8proc.h>

#include <vector>

#include "lib/text.h"

namespace auth {

bool LooksLikeOrgID(std::string_view s) {
  return s.size() >= 4 && lib::EqualFold(s.substr(0, 4), "org_");
}

std::string TitleizeSlug(std::string_view s) {
  std::string spaced(s);
  for (char& c : spaced) {
    if (c == '-' || c == '_') c = ' ';
  }
  std::string out;
  for (std::string_view word : lib::Fields(spaced)) {
    std::string lower;
    // Lower-case every code point, then upper-case the first.
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(word.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(word.size());
    bool first = true;
    while (left > 0) {
      utf8proc_int32_t cp;
      utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
      // A byte that is not valid UTF-8 is copied unchanged, one at a time so the loop moves on; it
      // also uses up the word's capital.
      if (n <= 0) {
        lower += static_cast<char>(*p);
        ++p;
        --left;
        first = false;
        continue;
      }
      cp = first ? utf8proc_toupper(utf8proc_tolower(cp)) : utf8proc_tolower(cp);
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t m = utf8proc_encode_char(cp, buf);
      lower.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
      p += n;
      left -= n;
      first = false;
    }
    if (!out.empty()) out += ' ';
    out += lower;
  }
  return out;
}

std::string HumanizeOrgID(std::string_view raw) {
  std::string_view id = lib::TrimSpace(raw);
  if (id.empty()) return {};
  std::vector<std::string_view> parts;
  while (true) {
    auto u = id.find('_');
    parts.push_back(id.substr(0, u));
    if (u == std::string_view::npos) break;
    id.remove_prefix(u + 1);
  }
  if (parts.size() < 2 || !lib::EqualFold(parts[0], "org")) return {};
  std::string slug;
  // With two parts there is no tail to drop: "org_acme" keeps "acme". With four,
  // "org_acme_labs_x1" keeps parts 1 and 2 as "acme-labs".
  if (parts.size() == 2) {
    slug = parts[1];
  } else {
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
      if (i > 1) slug += '-';
      slug += parts[i];
    }
  }
  size_t b = slug.find_first_not_of('-');
  // Nothing but hyphens, or nothing at all, as for "org__x": no readable name.
  if (b == std::string::npos) return {};
  slug = slug.substr(b, slug.find_last_not_of('-') - b + 1);
  return TitleizeSlug(slug);
}

std::string DisplayOrgName(std::string_view name, std::string_view id) {
  std::string n(lib::TrimSpace(name));
  if (!n.empty() && !LooksLikeOrgID(n)) return n;
  if (std::string h = HumanizeOrgID(id); !h.empty()) return h;
  if (!n.empty()) return n;
  return std::string(lib::TrimSpace(id));
}

}  // namespace auth
