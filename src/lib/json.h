// The program's one JSON writer and reader.
//
// Values are nlohmann's basic_json with our own object type (json_object.h): objects
// keep the order in which members were inserted, as nlohmann's ordered_json does, and
// find a key in constant time. Two kinds of object are written:
//   - records: members in declaration order; build them by inserting fields in order;
//   - maps: members in ascending byte order of their keys; build them with `FromMap`
//     (or sort one object with `SortKeys`), or write with `WriteOptions::sort_keys`,
//     which sorts every object of the value.
//
// The writer is our own, because output must match exact byte forms:
//   - compact, or indented by N spaces per level with `"key": value` and `{}` / `[]`
//     for empty containers;
//   - '"' and '\\' escaped; control characters as \n \r \t \b \f or \u00XX (lower-case
//     hex); U+2028 and U+2029 always as \u2028 \u2029; each byte that is not part of
//     valid UTF-8 as the escape \ufffd; "/" and other non-ASCII text written as is;
//     "<", ">" and "&" as \u003c \u003e \u0026 when `escape_html` is set;
//   - integers as written; doubles in their shortest round-trip form, plain decimal
//     when 1e-6 <= |x| < 1e21 (75, not 75.0; -0.0 is "-0"), otherwise with an exponent
//     that has a sign and no leading zeros ("1e+21", "1e-7");
//   - NaN and infinities cannot be written: `Write` fails with an `EncodeError`
//     ("json: unsupported value: NaN", "+Inf", "-Inf").
//
// The reader never throws. Every hook parses its payload, so a one-pass reader of our
// own (strings scanned a word at a time) takes each document first; whatever it is not
// sure of (any error, a byte order mark, a double out of range) goes to nlohmann's
// parser unchanged, so values, error messages and offsets are nlohmann's either way
// (json_fast_test.cpp holds the two side by side). It can keep each number's text
// exactly as written ("raw numbers"), so a document can be read and written again
// with "75.50" still "75.50".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/error.h"
#include "lib/json_object.h"

namespace lib::json {

using Value = nlohmann::basic_json<IndexedMap>;
// A map whose iteration order is ascending byte order of its keys.
using Map = std::map<std::string, Value>;

// Deepest nesting of arrays and objects that is read or written. nlohmann copies,
// compares and prints values recursively, so a deeper document from outside could
// exhaust the stack of whoever handles it; real documents stay far below this.
inline constexpr int kMaxDepth = 1000;

// ---------------------------------------------------------------------------------
// Writing

struct WriteOptions {
  // 0 (or less): compact, no white space outside strings. N > 0: N spaces per level.
  int indent = 0;
  // Write "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // Write the members of every object, at every level, in ascending byte order.
  bool sort_keys = false;
  // End the text with one line feed.
  bool final_newline = false;
  // The level at which the value sits inside a document whose outer parts the caller
  // writes itself: an indented value's lines start that many levels in.
  int base_depth = 0;
};

// Compact with HTML escaping: NDJSON event lines and the wire answers of local servers.
inline constexpr WriteOptions kCompact{};
// Two-space indentation without HTML escaping: results printed for people and scripts.
inline constexpr WriteOptions kIndented{.indent = 2, .escape_html = false};

// A value that cannot be written as JSON (NaN, an infinity, an unsupported type, a
// value nested deeper than kMaxDepth).
class EncodeError final : public lib::ErrorImpl {
 public:
  explicit EncodeError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// The JSON text of value, or an EncodeError.
lib::Result<std::string> Write(const Value& value, const WriteOptions& options = {});

// Appends the JSON text of value to out (for callers that reuse one buffer). On
// failure out is left as it was and an EncodeError is returned.
lib::Error Append(std::string& out, const Value& value, const WriteOptions& options = {});

// Appends the string as Write writes one (quoted and escaped).
void AppendString(std::string& out, std::string_view s, bool escape_html);
// The same text written at dst, which has room for EscapedSizeBound(s.size()) bytes (the
// writer may use all of it); returns the end of what it wrote.
std::size_t EscapedSizeBound(std::size_t n);
char* WriteString(char* dst, std::string_view s, bool escape_html);

// Appends the number as Write writes a double, for encoders that write a fixed shape
// straight into text; an EncodeError for NaN and the infinities (out unchanged).
lib::Error AppendNumber(std::string& out, double d);

// Write for values known to be writable. It cannot fail: should a value hold NaN, an
// infinity or an unsupported type after all, that part is written as null (and a value
// nested deeper than kMaxDepth is written as null as a whole).
std::string Dump(const Value& value, const WriteOptions& options = {});

// ---------------------------------------------------------------------------------
// Maps and records

// An object holding the entries of m in ascending byte order of their keys.
Value FromMap(const Map& m);
Value FromMap(Map&& m);

// Reorders the members of object (one level only) into ascending byte order of their
// keys; a value that is not an object is left alone.
void SortKeys(Value& object);

// ---------------------------------------------------------------------------------
// Raw numbers
//
// A raw number is a number kept as the exact text it was written in. It is held in a
// binary value with a private subtype, so is_number() is false for it: use IsNumber,
// NumberText and the Read helpers below, which understand both kinds. Two raw numbers
// are equal (==) when their texts are equal.

// A raw number of text, which must follow the JSON number grammar ("-0", "1.50",
// "1e400" and integers of any length are all accepted).
lib::Result<Value> RawNumber(std::string_view text);
bool IsRawNumber(const Value& value);
// True for integers, doubles and raw numbers.
bool IsNumber(const Value& value);
// A number's text: a raw number's text as written, otherwise the writer's form
// ("75", "0.1", "1e+21"; "NaN", "+Inf" or "-Inf" for those). Empty for non-numbers.
std::string NumberText(const Value& value);

// ---------------------------------------------------------------------------------
// Reading

struct ParseOptions {
  // Keep every number as a raw number with its text exactly as written.
  bool keep_number_text = false;
  // Read only the first complete value; anything after it is not examined. Without
  // this, anything but white space after the value is an error.
  bool first_value_only = false;
  // Documents nested deeper than this are refused.
  int max_depth = kMaxDepth;
  // Read the escape of a lone UTF-16 surrogate as U+FFFD, as the encoders of the agent
  // hosts write such a character, instead of refusing the text.
  bool lone_surrogates_as_replacement = false;
  // ParseFile: longer files are refused unread.
  std::size_t max_file_bytes = 16u << 20;
};

// A text that is not JSON. `offset` is the byte offset where reading stopped.
class ParseError final : public lib::ErrorImpl {
 public:
  ParseError(std::string message, std::size_t offset)
      : message_(std::move(message)), offset_(offset) {}
  std::string Message() const override { return message_; }
  std::size_t offset() const { return offset_; }

 private:
  std::string message_;
  std::size_t offset_;
};

// Reads one JSON value from text. Bytes that are not valid UTF-8 are read as U+FFFD.
// Duplicate keys: the last value wins, at the place of the first. Numbers: integers
// that fit int64 or uint64 stay integers, others become doubles; a number beyond the
// range of a double ("1e400") is an error, also when number texts are kept. Failures
// are ParseErrors.
lib::Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// Parse of a file's contents. Only a regular file is read (see lib::ReadRegularFile).
// Errors: "read <path>: <reason>" and "parse <path>: <the ParseError>" (the ParseError
// stays in the chain).
lib::Result<Value> ParseFile(const std::filesystem::path& path, const ParseOptions& options = {});

namespace detail {
// Parse through nlohmann's reader alone, as Parse reads whatever its own fast reader
// gives up on; the tests hold the two readers' answers side by side.
lib::Result<Value> ParseWithNlohmann(std::string_view text, const ParseOptions& options = {});
// Parse's fast reader alone: nullopt where it gives up.
std::optional<Value> ParseFast(std::string_view text, const ParseOptions& options = {});
}  // namespace detail

// ---------------------------------------------------------------------------------
// Readers that match keys without regard to letter case
//
// A record read from JSON matches the document's keys to its fields ignoring ASCII
// letter case and ignores unknown keys; a member of the wrong type is an error.

// The member of object named key: the exact key when present, else the first member
// in document order whose key equals key ignoring ASCII letter case. nullptr when
// there is none or object is not an object.
const Value* FindCI(const Value& object, std::string_view key);
Value* FindCI(Value& object, std::string_view key);

// A member of the wrong type, or a number that does not fit the field:
// `json: cannot unmarshal number 1.5 into field "port" of type int`.
class TypeError final : public lib::ErrorImpl {
 public:
  TypeError(std::string field, std::string got, std::string want)
      : field_(std::move(field)), got_(std::move(got)), want_(std::move(want)) {}
  std::string Message() const override;
  const std::string& field() const { return field_; }  // empty for the value itself
  const std::string& got() const { return got_; }      // "string", "number 1.5", ...
  const std::string& want() const { return want_; }    // "int", "string", ...

 private:
  std::string field_, got_, want_;
};

// Reads the member of object named key (matched as FindCI does) into out. A missing
// member or a null leaves out unchanged, so out's prior value is the default. The
// object itself may be null (nothing is read); anything else that is not an object is
// a TypeError. Numbers, raw ones included, convert to a numeric field when they fit
// it exactly: 3.0 does not fill an int, 1e400 does not fill a double.
lib::Error Read(const Value& object, std::string_view key, std::string& out);
lib::Error Read(const Value& object, std::string_view key, bool& out);
lib::Error Read(const Value& object, std::string_view key, int& out);
lib::Error Read(const Value& object, std::string_view key, std::int64_t& out);
lib::Error Read(const Value& object, std::string_view key, std::uint64_t& out);
lib::Error Read(const Value& object, std::string_view key, double& out);
// Any JSON value, copied as it is (null included, which replaces out).
lib::Error Read(const Value& object, std::string_view key, Value& out);
// An array of strings; a null element reads as "".
lib::Error Read(const Value& object, std::string_view key, std::vector<std::string>& out);

// The name of value's JSON kind as TypeError shows it: "null", "bool", "string",
// "array", "object", or "number" followed by a blank and the number's text.
std::string KindOf(const Value& value);

}  // namespace lib::json
