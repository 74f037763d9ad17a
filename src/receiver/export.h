// The ZXI export: the document the companion app posts with a person's summaries and
// insights, its validation, its re-encoding and the receipt the receiver answers with.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"

namespace receiver {

// The one schema identifier this receiver understands.
inline constexpr std::string_view kExportSchema = "tessarin.zxi.export.v1";

struct ExportRange {
  std::string from_utc;
  std::string to_utc;
};

struct ExportDevice {
  std::string platform;
  std::string app_version;
};

// A summary or an insight: both have the same four fields, none of them checked.
struct ExportItem {
  std::string id;
  std::string type;
  std::string timestamp;
  // A JSON object (keys in ascending byte order, every number a double) or null.
  lib::json::Value data;
};
using Summary = ExportItem;
using Insight = ExportItem;

struct ZXIExport {
  std::string schema;
  std::string export_id;
  std::string created_at_utc;
  ExportRange range;
  ExportDevice device;
  // Empty optional: the list was absent or null in the document (written back as null).
  std::optional<std::vector<Summary>> summaries;
  std::optional<std::vector<Insight>> insights;
};

// The first rule an export breaks: "field: message".
class ValidationError final : public lib::ErrorImpl {
 public:
  ValidationError(std::string field, std::string message)
      : field_(std::move(field)), message_(std::move(message)) {}
  std::string Message() const override { return field_ + ": " + message_; }
  const std::string& field() const { return field_; }
  const std::string& message() const { return message_; }

 private:
  std::string field_;
  std::string message_;
};

// No error, or the ValidationError of the first rule that fails.
lib::Error Validate(const ZXIExport& e);

// Reads an export from a JSON value. Keys match without regard to letter case and
// unknown keys are ignored; a null leaves a field empty; a value of the wrong JSON type
// is a lib::json::TypeError naming the field ("range.from_utc", "summaries[2].data").
lib::Result<ZXIExport> DecodeExport(const lib::json::Value& doc);
// Parses the bytes as JSON (a lib::json::ParseError when they are not) and decodes them.
lib::Result<ZXIExport> ParseExport(std::string_view bytes);
// ParseExport's reader for the shape senders post (the known keys in lower case, text
// without escapes or non-ASCII bytes, data of plain JSON): fills the export straight
// from the text without the general document. Empty for anything else, including every
// fault, which ParseExport then reads the general way and reports as before.
std::optional<ZXIExport> ParseExportFast(std::string_view bytes);

// ParseExportFast's reading that also gives `compact`, the bytes of AppendExport with
// lib::json::kCompact for the export read, written as it is read: the items' data is
// then held by that text alone and left empty in the export. Empty for anything the
// fast reader does not take.
std::optional<ZXIExport> ParseExportCompact(std::string_view bytes, std::string& compact);

// The export as a JSON record: keys in declaration order, an absent list as null, each
// item's "data" left out when empty or absent.
lib::json::Value EncodeExport(const ZXIExport& e);
// Appends the bytes of lib::json::Write(EncodeExport(e), options) without building that
// document first (which would copy every item's data); an EncodeError leaves out as it
// was.
lib::Error AppendExport(std::string& out, const ZXIExport& e, const lib::json::WriteOptions& options);

// The answer to an accepted export.
struct ExportReceipt {
  std::string export_id;
  std::string received_at;  // UTC, RFC 3339 to the second, "Z"
  std::string range;        // from_utc + " to " + to_utc
  std::size_t summary_count = 0;
  std::size_t insight_count = 0;
  std::string platform;
  bool duplicate = false;  // written only when true
};

ExportReceipt NewExportReceipt(const ZXIExport& e, bool duplicate,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
lib::json::Value ReceiptJSON(const ExportReceipt& r);

}  // namespace receiver
