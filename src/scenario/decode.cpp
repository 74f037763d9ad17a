// Scenario YAML decoding: libfyaml builds the node tree, plain scalars are resolved
// with the YAML core schema (null, bool, int, float), and the tree is mapped onto
// the scenario records. Unknown keys are ignored.
#include <libfyaml.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "lib/text.h"
#include "scenario/scenario.h"
#include "yaml/yaml.h"

namespace scenario {

namespace {

// A node of the YAML tree with its line, for messages.
struct Node {
  // For a list or mapping this already holds the children's complete values, so a setting that may
  // be a list can be copied from here in one step. The same children stand in items as nodes,
  // which adds their lines and raw text.
  Value value;
  // Counted from 1 for converted nodes. It stays 0 on the node that Convert returns for an absent
  // value.
  int line = 0;
  std::string raw;  // a scalar's text as written
  // Children for lists and maps, parallel to value.list / value.map.
  std::vector<Node> items;
};

// Empty input is refused, so a bare "-", "+", "0x" or "0o" does not count as an integer.
bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 16 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                           : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Core-schema integer: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
std::optional<Value> ResolveInt(std::string_view s) {
  int base = 10;
  bool neg = false;
  std::string_view digits = s;
  // A sign is looked for only when there is no base prefix. "-0x1F" therefore leaves "0x1F" to be
  // read as decimal, fails at the x, and ends up as a string.
  if (s.starts_with("0o")) {
    base = 8;
    digits = s.substr(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    digits = s.substr(1);
  }
  // With the characters checked here, the conversion below can fail only because the number does
  // not fit.
  if (!IsDigits(digits, base)) return std::nullopt;
  std::uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
    // A positive value must fit a signed 64-bit integer, so 9223372036854775807 is the largest
    // that stays an Int.
    if (!neg && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Value::Int(static_cast<std::int64_t>(u));
    }
    // The negative side reaches one further, to 2^63. That value has no positive counterpart in
    // int64, so negating it after the cast would overflow; it is mapped to the minimum directly.
    if (neg && u <= (std::uint64_t{1} << 63)) {
      return Value::Int(u == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(u));
    }
  }
  // Too large for 64 bits: keep it as a number all the same.
  if (base != 10) return std::nullopt;
  // 9223372036854775808, one past the signed limit, arrives here and becomes a Double. An
  // oversized hex or octal number has left already and becomes a string, since the float syntax
  // does not know the prefixes.
  return Value::Double(std::strtod(std::string(s).c_str(), nullptr));
}

// Core-schema float: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, .inf, .nan.
std::optional<Value> ResolveFloat(std::string_view s) {
  std::string_view t = s;
  bool neg = false;
  // The sign is cut off for the scan only; strtod below gets the text with its sign still on.
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    return Value::Double(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // This compares the unstripped text, so "-.nan" does not match. It then fails the digit check
  // below and stays a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::Double(std::numeric_limits<double>::quiet_NaN());
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: ".5" and "5." pass, while "." alone does not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are text, while "1e3" is 1000.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over makes the whole scalar text. "30s" stops at the s with one character
  // unread, which is how unquoted durations and rates stay strings.
  if (i != t.size()) return std::nullopt;
  return Value::Double(std::strtod(std::string(s).c_str(), nullptr));
}

// The order matters: digits alone satisfy the float syntax too, so integers are tried first. "72"
// gives an Int and "72.0" a Double. Whatever matches nothing is a string, so this cannot fail.
Value ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::Null();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  if (auto v = ResolveInt(s)) return *v;
  if (auto v = ResolveFloat(s)) return *v;
  return Value::String(std::string(s));
}

// "!!int" for the core tags, else the tag as written (empty when none).
std::string TagOf(fy_node* n) {
  size_t len = 0;
  const char* tag = fy_node_get_tag(n, &len);
  if (tag == nullptr) return {};
  std::string_view t(tag, len);
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (t.starts_with(kCore)) return "!!" + std::string(t.substr(kCore.size()));
  return std::string(t);
}

lib::Result<Node> Convert(fy_node* n, int depth, int line);

// The scalar's own start mark gives a better line than the one passed in, which serves only when
// there is no mark. Marks count lines from 0, hence the + 1.
lib::Result<Node> ConvertScalar(fy_node* n, int line) {
  if (fy_token* tok = fy_node_get_scalar_token(n)) {
    if (const fy_mark* m = fy_token_start_mark(tok)) line = m->line + 1;
  }
  size_t len = 0;
  const char* text = fy_node_get_scalar(n, &len);
  std::string_view s(text != nullptr ? text : "", text != nullptr ? len : 0);
  Node out;
  out.line = line;
  out.raw = std::string(s);
  std::string tag = TagOf(n);
  // Quoted and block scalars are not plain, and without a core tag they stay text: "90" in quotes
  // is a String, not an Int.
  bool plain = fy_node_get_style(n) == FYNS_PLAIN;
  if (tag == "!!str") {
    out.value = Value::String(std::string(s));
  } else if (tag == "!!int" || tag == "!!float" || tag == "!!bool" || tag == "!!null") {
    // An explicit core tag overrides the style, so a quoted "5" tagged !!int is still resolved as
    // a number.
    Value v = ResolvePlain(s);
    bool ok = (tag == "!!int" && v.kind == Value::Kind::kInt) || (tag == "!!float" && v.IsNumber()) ||
              (tag == "!!bool" && v.kind == Value::Kind::kBool) || (tag == "!!null" && v.IsNull());
    if (!ok) return lib::Fail(lib::Err(fmt::format("line {}: cannot decode {} as {}", line, lib::Quote(s), tag)));
    // !!float also accepts an integer, and the kind is changed here so that !!float 72 yields the
    // Double 72.
    if (tag == "!!float" && v.kind == Value::Kind::kInt) v = Value::Double(static_cast<double>(v.i));
    out.value = v;
  } else if (plain) {
    out.value = ResolvePlain(s);
  } else {
    out.value = Value::String(std::string(s));
  }
  return out;
}

// `line` is where the node's key stands, the best position a collection has.
lib::Result<Node> Convert(fy_node* n, int depth, int line) {
  // Bounds the recursion. The root is at depth 0, so a node at depth 64 is still converted and one
  // at 65 fails the load.
  if (depth > 64) return lib::Fail(lib::Err("document nested too deeply"));
  // An empty document has no root node, and a key may have no value; both become a null node.
  if (n == nullptr) return Node{};
  if (fy_node_is_scalar(n)) return ConvertScalar(n, line);
  Node out;
  out.line = line;
  if (fy_node_is_sequence(n)) {
    out.value.kind = Value::Kind::kList;
    void* iter = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(n, &iter)) {
      // Items inherit the line of the list's key. Scalars then find their own line, but a mapping
      // inside a list reports the key's line.
      auto child = Convert(item, depth + 1, line);
      if (!child) return lib::Fail(child.error());
      // The value is copied before the node is moved; the other way round would copy from a node
      // already emptied. Pushing to both vectors in the same round keeps them parallel, which the
      // decoders below index by.
      out.value.list.push_back(child->value);
      out.items.push_back(std::move(*child));
    }
    return out;
  }
  if (fy_node_is_mapping(n)) {
    out.value.kind = Value::Kind::kMap;
    void* iter = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(n, &iter)) {
      fy_node* key = fy_node_pair_key(pair);
      // Stays empty when the pair has no key.
      std::string name;
      int key_line = line;
      if (key != nullptr) {
        if (!fy_node_is_scalar(key)) {
          return lib::Fail(lib::Err(fmt::format("line {}: mapping keys must be scalars", line)));
        }
        size_t len = 0;
        const char* text = fy_node_get_scalar(key, &len);
        if (text != nullptr) name.assign(text, len);
        if (fy_token* tok = fy_node_get_scalar_token(key)) {
          if (const fy_mark* m = fy_token_start_mark(tok)) key_line = m->line + 1;
        }
      }
      auto child = Convert(fy_node_pair_value(pair), depth + 1, key_line);
      if (!child) return lib::Fail(child.error());
      // As with lists, the copy has to come before the move.
      out.value.map.emplace_back(name, child->value);
      out.items.push_back(std::move(*child));
    }
    return out;
  }
  return out;
}

// Null falls into the default and would be called "a number", so callers must deal with null
// before they build a message.
const char* KindName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kList: return "a list";
    case Value::Kind::kMap: return "a mapping";
    case Value::Kind::kString: return "a text";
    case Value::Kind::kBool: return "a boolean";
    default: return "a number";
  }
}

// Any scalar gives its text (a number keeps the digits as written); null is empty.
lib::Error DecodeText(const Node& n, std::string_view field, std::string& out) {
  switch (n.value.kind) {
    case Value::Kind::kNull: out.clear(); return {};
    case Value::Kind::kString: out = n.value.s; return {};
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return lib::Err(fmt::format("line {}: cannot decode {} into the text field {}", n.line, KindName(n.value), field));
    default: out = n.raw; return {};
  }
}

// Null counts as 0, the same as leaving the field out. A quoted "5" is a String and is refused,
// not converted.
lib::Error DecodeNumber(const Node& n, std::string_view field, double& out) {
  if (n.value.IsNull()) {
    out = 0;
    return {};
  }
  if (n.value.IsNumber()) {
    out = n.value.AsDouble();
    return {};
  }
  return lib::Err(fmt::format("line {}: cannot decode {} into the number field {}", n.line, KindName(n.value), field));
}

// Null is a success with an empty pointer, which keeps "hr:" (listed without settings) apart from
// "hr: {}" (a config with its defaults). Users of a SignalMap must expect the empty pointer.
lib::Result<std::shared_ptr<const SignalConfig>> DecodeSignal(const Node& n, const std::string& signal) {
  if (n.value.IsNull()) return std::shared_ptr<const SignalConfig>();
  if (n.value.kind != Value::Kind::kMap) {
    return lib::Fail(lib::Err(
        fmt::format("line {}: cannot decode {} into the settings of signal {}", n.line, KindName(n.value), signal)));
  }
  auto cfg = std::make_shared<SignalConfig>();
  for (std::size_t i = 0; i < n.value.map.size(); ++i) {
    const std::string& key = n.value.map[i].first;
    const Node& child = n.items[i];
    lib::Error err;
    // Baseline and noise are taken over as they are, whatever their kind, so neither can fail
    // here. The text fields are not checked for meaning either: a malformed rate or ramp passes
    // the decoder.
    if (key == "baseline") cfg->baseline = child.value;
    else if (key == "noise") cfg->noise = child.value;
    else if (key == "rate") err = DecodeText(child, key, cfg->rate);
    else if (key == "unit") err = DecodeText(child, key, cfg->unit);
    else if (key == "add") err = DecodeNumber(child, key, cfg->add);
    else if (key == "multiply") err = DecodeNumber(child, key, cfg->multiply);
    else if (key == "value") err = DecodeText(child, key, cfg->value);
    else if (key == "ramp") err = DecodeText(child, key, cfg->ramp);
    else if (key == "ramp_to_baseline") err = DecodeText(child, key, cfg->ramp_to_baseline);
    if (err) return lib::Fail(err);
  }
  return std::shared_ptr<const SignalConfig>(std::move(cfg));
}

// The field name is used only for the message, since signals and overrides share this decoder.
// Null adds nothing to the map.
lib::Error DecodeSignalMap(const Node& n, std::string_view field, SignalMap& out) {
  if (n.value.IsNull()) return {};
  if (n.value.kind != Value::Kind::kMap) {
    return lib::Err(fmt::format("line {}: cannot decode {} into {}", n.line, KindName(n.value), field));
  }
  for (std::size_t i = 0; i < n.value.map.size(); ++i) {
    auto cfg = DecodeSignal(n.items[i], n.value.map[i].first);
    if (!cfg) return cfg.error();
    out[n.value.map[i].first] = *cfg;
  }
  return {};
}

// A null item in the phase list still gives a phase, one with its fields at their defaults.
lib::Result<Phase> DecodePhase(const Node& n) {
  Phase p;
  if (n.value.IsNull()) return p;
  if (n.value.kind != Value::Kind::kMap) {
    return lib::Fail(lib::Err(fmt::format("line {}: cannot decode {} into a phase", n.line, KindName(n.value))));
  }
  for (std::size_t i = 0; i < n.value.map.size(); ++i) {
    const std::string& key = n.value.map[i].first;
    const Node& child = n.items[i];
    lib::Error err;
    if (key == "name") err = DecodeText(child, key, p.name);
    else if (key == "duration") err = DecodeText(child, key, p.duration);
    else if (key == "overrides") err = DecodeSignalMap(child, key, p.overrides);
    if (err) return lib::Fail(err);
  }
  return p;
}

// Stops at the first field that fails, in the order of the file.
lib::Result<Scenario> DecodeTree(const Node& root) {
  Scenario s;
  if (root.value.IsNull()) return s;
  if (root.value.kind != Value::Kind::kMap) {
    return lib::Fail(
        lib::Err(fmt::format("line {}: cannot decode {} into a scenario", root.line, KindName(root.value))));
  }
  for (std::size_t i = 0; i < root.value.map.size(); ++i) {
    const std::string& key = root.value.map[i].first;
    const Node& child = root.items[i];
    lib::Error err;
    if (key == "name") err = DecodeText(child, key, s.name);
    else if (key == "description") err = DecodeText(child, key, s.description);
    else if (key == "duration") err = DecodeText(child, key, s.duration);
    else if (key == "default_rate") err = DecodeText(child, key, s.default_rate);
    else if (key == "signals") err = DecodeSignalMap(child, key, s.signals);
    else if (key == "phases") {
      // Phases keep the order of the file. Null means no phases, while any other kind is an error.
      if (child.value.kind == Value::Kind::kList) {
        for (const Node& item : child.items) {
          auto p = DecodePhase(item);
          if (!p) return lib::Fail(p.error());
          s.phases.push_back(std::move(*p));
        }
      } else if (!child.value.IsNull()) {
        err = lib::Err(fmt::format("line {}: cannot decode {} into phases", child.line, KindName(child.value)));
      }
    }
    if (err) return lib::Fail(err);
  }
  return s;
}

}  // namespace

lib::Result<Scenario> DecodeScenario(std::string_view text) {
  // A scenario directory may come with a cloned repository: it is read under the same
  // budget as every other YAML file.
  auto doc = yaml::Parse(text, /*resolve=*/true);
  if (!doc) return lib::Fail(doc.error());
  auto tree = Convert(fy_document_root(doc->get()), 0, 1);
  if (!tree) return lib::Fail(tree.error());
  return DecodeTree(*tree);
}

}  // namespace scenario
