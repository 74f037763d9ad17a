// Granting an exception: the rule is checked against the user's merged policy, the
// exceptions file is rewritten whole with the live exceptions and the new one, and the
// text is read back before it replaces the file.
#include "guard/exceptions.h"

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/text.h"
#include "secretfile/secretfile.h"
#include "yaml/yaml.h"

namespace guard {

namespace {

constexpr std::size_t kExceptionsFileLimit = 2u << 20;

bool PlainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == '@' || c == '+' || c == '-';
}

// A text as a YAML scalar that reads back as that text: plain when it is a word that no
// YAML reader takes for a number, boolean or null, double-quoted otherwise.
std::string Scalar(std::string_view s) {
  bool plain = !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z') || s[0] == '_' ||
                              s[0] == '/');
  for (unsigned char c : s) plain = plain && PlainByte(c);
  if (plain) {
    static constexpr std::string_view kWords[] = {"true", "false", "yes", "no", "on", "off", "null", "y", "n"};
    std::string lower = lib::AsciiLower(s);
    for (std::string_view w : kWords) plain = plain && lower != w;
  }
  return plain ? std::string(s) : yaml::DoubleQuoted(s);
}

void Conditions4(std::string& out, std::string_view key, const Conditions& c, std::string_view pad) {
  if (c.empty()) return;
  out += fmt::format("{}{}:\n", pad, key);
  for (const auto& [k, v] : c) out += fmt::format("{}    {}: {}\n", pad, Scalar(k), Scalar(v));
}

void Field(std::string& out, std::string_view pad, std::string_view key, std::string_view value) {
  if (!value.empty()) out += fmt::format("{}{}: {}\n", pad, key, Scalar(value));
}

}  // namespace

std::string EncodeExceptionsFile(const Config& c) {
  constexpr std::string_view kItem = "    - ";
  constexpr std::string_view kPad = "      ";
  std::string out;
  if (c.rules.empty()) {
    out += "rules: []\n";
  } else {
    out += "rules:\n";
    for (const Rule& r : c.rules) {
      out += fmt::format("{}id: {}\n", kItem, Scalar(r.id));
      Field(out, kPad, "say", r.say);
      Field(out, kPad, "action", r.action);
      Conditions4(out, "where", r.where, kPad);
      Conditions4(out, "unless", r.unless, kPad);
      Field(out, kPad, "verdict", r.verdict);
      Field(out, kPad, "remember", r.remember);
      if (r.shadow) out += fmt::format("{}shadow: true\n", kPad);
    }
  }
  if (!c.exceptions.empty()) {
    out += "exceptions:\n";
    for (const Exception& x : c.exceptions) {
      out += fmt::format("{}rule: {}\n", kItem, Scalar(x.rule));
      Conditions4(out, "where", x.where, kPad);
      out += fmt::format("{}until: {}\n", kPad, lib::FormatRFC3339(x.until, lib::TimeDigits::kNanos));
      Field(out, kPad, "note", x.note);
      Field(out, kPad, "by", x.by);
    }
  }
  if (!c.allow_values.empty()) {
    out += "allow_values:\n";
    for (const std::string& v : c.allow_values) out += fmt::format("{}{}\n", kItem, Scalar(v));
  }
  return out;
}

lib::Error AddException(const std::string& home, const Exception& x, const lib::Time& now) {
  if (x.rule.empty() || x.until.IsZero()) return lib::Err("exception needs a rule and an expiry");
  auto policy = Load(home, "");
  if (!policy) return policy.error();
  const Rule* found = nullptr;
  for (const Rule& r : policy->rules) {
    if (r.id == x.rule) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) return lib::Err(fmt::format("no rule {} (see tessarin guard rules)", lib::Quote(x.rule)));
  if (found->builtin) return lib::Err(fmt::format("{} is built in and accepts no exceptions", x.rule));

  const std::string dir = home + "/.tessarin/guard";
  const std::string path = dir + "/exceptions.yaml";
  lib::FileText read = lib::ReadRegularFile(path, kExceptionsFileLimit, /*no_links=*/true);
  // Only a missing file is an empty one: rewriting a file that could not be read would
  // lose the exceptions in it.
  if (read.error && !read.missing()) return lib::WrapWith("read " + path, read.error);
  auto file = ParseRules(read.error ? std::string() : read.text);
  if (!file) return lib::WrapWith(path, file.error());

  Config next;
  next.rules = std::move(file->rules);
  next.allow_values = std::move(file->allow_values);
  for (Exception& old : file->exceptions) {
    if (old.until > now) next.exceptions.push_back(std::move(old));
  }
  next.exceptions.push_back(x);
  std::string text = EncodeExceptionsFile(next);

  // What is written must read back as what was meant.
  auto back = ParseRules(text);
  if (!back || back->exceptions.size() != next.exceptions.size() || back->rules.size() != next.rules.size() ||
      back->exceptions.back().where != x.where || back->exceptions.back().until != x.until ||
      back->exceptions.back().note != x.note || back->exceptions.back().by != x.by) {
    return lib::Err("could not encode the exception for " + path);
  }
  if (auto made = secretfile::MkdirAllPrivate(dir); !made) return made.error();
  return secretfile::WriteAtomicPrivate(path, text);
}

}  // namespace guard
