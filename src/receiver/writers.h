// Where accepted exports go: a stream (the command's standard output) or one JSON file
// per export in a directory. Both write the decoded record again, compact for the
// format "ndjson" and indented by two spaces for any other.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/writer.h"
#include "receiver/export.h"

namespace receiver {

// The sink of accepted exports. Write may be called from several request threads.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual lib::Error Close() = 0;
  virtual lib::Error Write(const ZXIExport& e) = 0;
  // The same, given the export's compact text (the bytes EncodeForOutput makes for
  // "ndjson"), which the caller has made already: a writer that stores that form need
  // not encode the export again.
  virtual lib::Error WriteEncoded(const ZXIExport& e, std::string_view compact) {
    (void)compact;
    return Write(e);
  }
  // Whether WriteEncoded stores the compact text alone and reads nothing of the export
  // but its id: the caller may then give it an export without its items' data.
  virtual bool StoresCompact() const { return false; }
  // The file an export with this id is stored in; empty for a writer that keeps no file
  // per export (a stream).
  virtual std::string Destination(std::string_view export_id) const {
    (void)export_id;
    return {};
  }
};

// The export's bytes as both writers store them; "failed to marshal export: %w".
lib::Result<std::string> EncodeForOutput(const ZXIExport& e, std::string_view format);

// Each export, then a line feed, in one write to the stream.
class StdoutWriter final : public Writer {
 public:
  StdoutWriter(lib::Writer& out, std::string format) : out_(&out), format_(std::move(format)) {}
  lib::Error Close() override { return {}; }
  lib::Error Write(const ZXIExport& e) override;
  lib::Error WriteEncoded(const ZXIExport& e, std::string_view compact) override;
  bool StoresCompact() const override { return format_ == "ndjson"; }

 private:
  lib::Error Store(std::string bytes);
  lib::Writer* out_;
  std::string format_;
  std::mutex mu_;
};

// Each export as the whole content of "tessarin_export_<id>.json" in the directory; a
// later export with the same file name replaces the earlier file.
class FileWriter final : public Writer {
 public:
  lib::Error Close() override { return {}; }
  lib::Error Write(const ZXIExport& e) override;
  lib::Error WriteEncoded(const ZXIExport& e, std::string_view compact) override;
  bool StoresCompact() const override { return format_ == "ndjson"; }
  // The file that Write uses for an export id.
  std::string PathFor(std::string_view export_id) const;
  std::string Destination(std::string_view export_id) const override { return PathFor(export_id); }
  const std::string& Dir() const { return dir_; }

 private:
  friend lib::Result<std::unique_ptr<FileWriter>> NewFileWriter(const std::string& dir, std::string format);
  FileWriter(std::string dir, std::string format) : dir_(std::move(dir)), format_(std::move(format)) {}
  lib::Error Store(const ZXIExport& e, std::string_view bytes);

  std::string dir_;
  std::string format_;
  std::mutex mu_;
};

std::unique_ptr<StdoutWriter> NewStdoutWriter(lib::Writer& out, std::string format);
// Creates the directory and its missing parents (mode 0755) first; "failed to create
// output directory: %w".
lib::Result<std::unique_ptr<FileWriter>> NewFileWriter(const std::string& dir, std::string format);

// The file-name part for an export id: trimmed, every character other than an ASCII
// letter, digit, "-", "." or "_" replaced by one "_", dots at both ends removed, and
// "unknown" when nothing is left. The result never holds a path separator and is never
// "." or "..", so a file named after it stays in its directory.
std::string SanitizeExportID(std::string_view id);

}  // namespace receiver
