// Typed reading of the settings files into their records.
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "yaml/yaml.h"

namespace config {
namespace {

using yaml::IsNull;
using yaml::ScalarText;
using yaml::Tag;
using yaml::Where;

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

std::string KindOf(fy_node* n) {
  if (fy_node_is_mapping(n)) return "a mapping";
  if (fy_node_is_sequence(n)) return "a sequence";
  return fmt::format("\"{}\"", ScalarText(n));
}

// An explicit tag decides alone: with the int tag, !!int "80" passes although quoted, and !!str 80
// fails. Without a tag only plain style passes, so a quoted "80" is a string and not an integer.
// The "!!" shorthand is expanded first so that both spellings of a tag compare equal.
bool PlainOrTagged(fy_node* n, std::string_view tag) {
  std::string t = Tag(n);
  if (t.starts_with("!!")) t = "tag:yaml.org,2002:" + t.substr(2);
  if (!t.empty()) return t == tag;
  return fy_node_get_style(n) == FYNS_PLAIN;
}

// YAML integers: decimal with an optional sign, 0x hexadecimal, 0o octal.
std::optional<long long> ParseInteger(const std::string& text) {
  // The sign is taken off before the prefix is looked at, so "-0x10" gives -16. A leading zero
  // alone does not mean octal: "010" is 10, while "0o10" is 8.
  std::string s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // The size check asks for at least one digit after the prefix. A bare "0x" stays in base 10 and
  // is refused at the "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.erase(0, 2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.erase(0, 2);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    // Checked by hand because strtoull would skip leading spaces, take a second sign and stop
    // quietly at the first bad character. For base 8 the upper bound is '8', which admits 0 to 7.
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, base);
  // Too large a magnitude becomes LLONG_MAX whatever its sign. ReadInt's range check then refuses
  // it, so "-99999999999999999999" is still reported as out of range and not as malformed.
  if (errno == ERANGE || v > static_cast<unsigned long long>(LLONG_MAX)) return LLONG_MAX;
  long long r = static_cast<long long>(v);
  return negative ? -r : r;
}

// A null value leaves out as it was, so "port:" with nothing after it reads like an absent key.
// Errors leave out alone as well.
lib::Error ReadInt(fy_node* n, const std::string& key, std::optional<int>& out) {
  if (IsNull(n)) return {};
  if (!fy_node_is_scalar(n) || !PlainOrTagged(n, kIntTag)) {
    return lib::Err(fmt::format("{}: expected an integer, found {}{}", key, KindOf(n), Where(n)));
  }
  std::string text = ScalarText(n);
  auto v = ParseInteger(text);
  // The check above looks at tag and style only, so a plain word such as 80a gets this far and
  // fails here.
  if (!v) return lib::Err(fmt::format("{}: expected an integer, found \"{}\"{}", key, text, Where(n)));
  if (*v < INT_MIN || *v > INT_MAX) {
    // Prints the text as written, since the parsed number may have been clamped.
    return lib::Err(fmt::format("{}: {} is out of range{}", key, text, Where(n)));
  }
  out = static_cast<int>(*v);
  return {};
}

// Tag and style are not checked, so an unquoted 123 is accepted and kept as the text "123".
lib::Error ReadString(fy_node* n, const std::string& key, std::optional<std::string>& out) {
  if (IsNull(n)) return {};
  if (!fy_node_is_scalar(n)) {
    return lib::Err(fmt::format("{}: expected a string, found {}", key, KindOf(n)));
  }
  out = ScalarText(n);
  return {};
}

// Case does not matter, but quoting does: an untagged "yes" in quotes is refused. A scalar with
// another word falls through to the same error as a mapping or a sequence.
lib::Error ReadBool(fy_node* n, const std::string& key, std::optional<bool>& out) {
  if (IsNull(n)) return {};
  if (fy_node_is_scalar(n) && PlainOrTagged(n, kBoolTag)) {
    std::string t = ScalarText(n);
    // The cast to unsigned char is needed because tolower is undefined for negative char values,
    // which bytes outside ASCII can be.
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The YAML 1.2 words, and the 1.1 ones people still write for switches.
    if (t == "true" || t == "yes" || t == "on") {
      out = true;
      return {};
    }
    if (t == "false" || t == "no" || t == "off") {
      out = false;
      return {};
    }
  }
  return lib::Err(fmt::format("{}: expected true or false, found {}{}", key, KindOf(n), Where(n)));
}

// Ties a key in the file to a member of S. The member's declared type picks the variant
// alternative, and with it the reader and its checks, so a new setting needs one entry and no
// parsing code.
template <class S>
struct Field {
  std::string_view key;
  std::variant<std::optional<int> S::*, std::optional<std::string> S::*, std::optional<bool> S::*> member;
};

template <class S>
lib::Error ReadField(fy_node* value, const std::string& key, S& section, const Field<S>& f) {
  // p points to a pointer to member, hence the two stars: one reaches the stored member pointer,
  // the other applies it to section.
  if (auto p = std::get_if<std::optional<int> S::*>(&f.member)) return ReadInt(value, key, section.**p);
  if (auto p = std::get_if<std::optional<std::string> S::*>(&f.member)) {
    return ReadString(value, key, section.**p);
  }
  // With int and string ruled out only the bool alternative is left, so this get cannot throw.
  return ReadBool(value, key, section.*std::get<std::optional<bool> S::*>(f.member));
}

using yaml::ForEachPair;

// Fills a local record and moves it to out only when every pair was read, so an error never leaves
// a half-filled section behind. An empty mapping gives a section with its fields unset, while a
// null value leaves out without one.
template <class S>
lib::Error ReadSection(fy_node* value, std::string_view name, std::optional<S>& out,
                       std::initializer_list<Field<S>> fields) {
  if (IsNull(value)) return {};
  if (!fy_node_is_mapping(value)) {
    return lib::Err(fmt::format("{}: expected a mapping, found {}{}", name, KindOf(value), Where(value)));
  }
  S section;
  lib::Error e = ForEachPair(value, [&](const std::string& key, fy_node* v) -> lib::Error {
    for (const Field<S>& f : fields) {
      // The dotted name goes into the error text, for example "mock.port: expected an integer".
      if (f.key == key) return ReadField(v, fmt::format("{}.{}", name, key), section, f);
    }
    // Unknown keys are skipped without an error, so a misspelt key has no effect and no message.
    return {};
  });
  if (e) return e;
  out = std::move(section);
  return {};
}

// A section reader of record R: the section's name and how to read it into R.
template <class R>
struct Section {
  std::string_view name;
  std::function<lib::Error(fy_node*, R&)> read;
};

// Walks the pairs of the root mapping and hands each to the section reader of the same name, so
// the order of sections in the file does not matter. Empty text gives a record with no section
// set, and the first error ends the walk and discards the record.
template <class R>
lib::Result<R> ParseRecord(std::string_view text, std::initializer_list<Section<R>> sections) {
  auto doc = yaml::Parse(text, /*resolve=*/true);
  if (!doc) return lib::Fail(doc.error());
  R record;
  fy_node* root = fy_document_root(doc->get());
  if (IsNull(root)) return record;
  if (!fy_node_is_mapping(root)) {
    return lib::Fail(lib::Err(fmt::format("expected a mapping at the top level, found {}", KindOf(root))));
  }
  lib::Error e = ForEachPair(root, [&](const std::string& key, fy_node* v) -> lib::Error {
    for (const Section<R>& s : sections) {
      if (s.name == key) return s.read(v, record);
    }
    return {};
  });
  if (e) return lib::Fail(e);
  return record;
}

// Shared by the project and user parsers, so both files accept the same keys here, as they do with
// ReadPlatform.
lib::Error ReadUI(fy_node* v, std::optional<UIConfig>& out) {
  return ReadSection<UIConfig>(v, "ui", out,
                               {{"theme", &UIConfig::theme}, {"mode", &UIConfig::mode}, {"motion", &UIConfig::motion}});
}

lib::Error ReadPlatform(fy_node* v, std::optional<PlatformConfig>& out) {
  return ReadSection<PlatformConfig>(v, "platform", out,
                                     {{"org", &PlatformConfig::org},
                                      {"tenant", &PlatformConfig::tenant},
                                      {"project", &PlatformConfig::project},
                                      {"app", &PlatformConfig::app}});
}

}  // namespace

// There is no "update" entry, so such a section in a project file is ignored, even if its content
// is malformed.
lib::Result<ProjectConfig> ParseProjectConfig(std::string_view text) {
  using R = ProjectConfig;
  return ParseRecord<R>(
      text,
      {
          {"mock",
           [](fy_node* v, R& r) {
             return ReadSection<MockConfig>(v, "mock", r.mock,
                                            {{"port", &MockConfig::port},
                                             {"host", &MockConfig::host},
                                             {"scenario", &MockConfig::scenario},
                                             {"vendor", &MockConfig::vendor}});
           }},
          {"local",
           [](fy_node* v, R& r) {
             return ReadSection<LocalConfig>(
                 v, "local", r.local,
                 {{"port", &LocalConfig::port},
                  {"host", &LocalConfig::host},
                  {"domain", &LocalConfig::domain},
                  {"api_key", &LocalConfig::api_key},
                  {"hmac_secret", &LocalConfig::hmac_secret}});
           }},
          {"receiver",
           [](fy_node* v, R& r) {
             return ReadSection<ReceiverConfig>(
                 v, "receiver", r.receiver,
                 {{"port", &ReceiverConfig::port}, {"host", &ReceiverConfig::host}, {"out", &ReceiverConfig::out}});
           }},
          {"scenarios",
           [](fy_node* v, R& r) {
             return ReadSection<ScenariosConfig>(v, "scenarios", r.scenarios, {{"dir", &ScenariosConfig::dir}});
           }},
          {"ui", [](fy_node* v, R& r) { return ReadUI(v, r.ui); }},
          {"platform", [](fy_node* v, R& r) { return ReadPlatform(v, r.platform); }},
      });
}

// The "ui" and "update" keys must match those written by SaveUserUI and SaveUserUpdateAuto, or
// saved choices would be skipped on the next load.
lib::Result<UserConfig> ParseUserConfig(std::string_view text) {
  using R = UserConfig;
  return ParseRecord<R>(
      text, {
                {"ui", [](fy_node* v, R& r) { return ReadUI(v, r.ui); }},
                {"platform", [](fy_node* v, R& r) { return ReadPlatform(v, r.platform); }},
                {"update",
                 [](fy_node* v, R& r) {
                   // The member has a trailing underscore because auto is a C++ keyword; the key
                   // in the file has none.
                   return ReadSection<UpdateConfig>(v, "update", r.update, {{"auto", &UpdateConfig::auto_}});
                 }},
            });
}

}  // namespace config
