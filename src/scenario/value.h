// A YAML value as the scenario reader keeps it for the loosely typed settings
// (`baseline`, `noise`): scalars are resolved with the YAML core schema, so a
// plain 72 is an integer, 72.0 a double and "72" (quoted) a text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace scenario {

struct Value {
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kList, kMap };

  Kind kind = Kind::kNull;
  bool b = false;
  std::int64_t i = 0;
  double d = 0;
  std::string s;  // the text of a string scalar
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> map;  // in document order

  static Value Null() { return {}; }
  static Value Int(std::int64_t v) {
    Value x;
    x.kind = Kind::kInt;
    x.i = v;
    return x;
  }
  static Value Double(double v) {
    Value x;
    x.kind = Kind::kDouble;
    x.d = v;
    return x;
  }
  static Value String(std::string v) {
    Value x;
    x.kind = Kind::kString;
    x.s = std::move(v);
    return x;
  }
  static Value Bool(bool v) {
    Value x;
    x.kind = Kind::kBool;
    x.b = v;
    return x;
  }
  static Value List(std::vector<Value> v) {
    Value x;
    x.kind = Kind::kList;
    x.list = std::move(v);
    return x;
  }

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsNumber() const { return kind == Kind::kInt || kind == Kind::kDouble; }
  // The number as a double; only meaningful when IsNumber().
  double AsDouble() const { return kind == Kind::kInt ? static_cast<double>(i) : d; }

  friend bool operator==(const Value&, const Value&) = default;
};

}  // namespace scenario
