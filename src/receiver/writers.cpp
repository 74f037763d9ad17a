#include "receiver/writers.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/files.h"
#include "lib/text.h"

namespace receiver {

namespace {

// The system's text for errno, starting in lower case ("permission denied").
std::string SysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

lib::Error MkdirAll(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::path target = fs::path(dir).lexically_normal();
  fs::path partial;
  for (const fs::path& part : target) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return lib::Err("mkdir " + partial.string() + ": not a directory");
      continue;
    }
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      return lib::Err("mkdir " + partial.string() + ": " + SysText(errno));
  }
  return {};
}

bool Kept(char32_t r) {
  return (r >= U'a' && r <= U'z') || (r >= U'A' && r <= U'Z') || (r >= U'0' && r <= U'9') || r == U'-' ||
         r == U'.' || r == U'_';
}

}  // namespace

lib::Result<std::string> EncodeForOutput(const ZXIExport& e, std::string_view format) {
  lib::json::WriteOptions opts;  // compact, "<", ">" and "&" escaped
  if (format != "ndjson") opts.indent = 2;
  std::string bytes;
  bytes.reserve(4096);
  if (lib::Error err = AppendExport(bytes, e, opts)) return lib::Fail(lib::WrapWith("failed to marshal export", err));
  return bytes;
}

// Encoding takes most of a write's time and needs no lock; only the write to the
// stream does, so that exports never interleave.
lib::Error StdoutWriter::Write(const ZXIExport& e) {
  auto bytes = EncodeForOutput(e, format_);
  if (!bytes) return bytes.error();
  return Store(std::move(*bytes));
}

lib::Error StdoutWriter::WriteEncoded(const ZXIExport& e, std::string_view compact) {
  if (format_ != "ndjson") return Write(e);
  return Store(std::string(compact));
}

lib::Error StdoutWriter::Store(std::string bytes) {
  bytes.push_back('\n');
  std::lock_guard lock(mu_);
  return out_->Write(bytes);
}

std::string FileWriter::PathFor(std::string_view export_id) const {
  return (std::filesystem::path(dir_) / ("tessarin_export_" + SanitizeExportID(export_id) + ".json")).string();
}

lib::Error FileWriter::Write(const ZXIExport& e) {
  auto bytes = EncodeForOutput(e, format_);
  if (!bytes) return bytes.error();
  return Store(e, *bytes);
}

lib::Error FileWriter::WriteEncoded(const ZXIExport& e, std::string_view compact) {
  if (format_ != "ndjson") return Write(e);
  return Store(e, compact);
}

lib::Error FileWriter::Store(const ZXIExport& e, std::string_view bytes) {
  std::string path = PathFor(e.export_id);
  // Through a temporary file: a crash or a full disk mid-write must leave the copy
  // stored before (a re-delivery of the same export) whole. A link planted under the
  // export's name is refused, not replaced. Requests encode, write and sync their
  // files side by side; the lock orders only the renames.
  if (lib::Error err = lib::WriteFileAtomic(path, bytes, {.mode = 0644, .refuse_link = true, .commit_lock = &mu_})) {
    return lib::WrapWith("failed to write file", err);
  }
  return {};
}

std::unique_ptr<StdoutWriter> NewStdoutWriter(lib::Writer& out, std::string format) {
  return std::make_unique<StdoutWriter>(out, std::move(format));
}

lib::Result<std::unique_ptr<FileWriter>> NewFileWriter(const std::string& dir, std::string format) {
  if (lib::Error err = MkdirAll(dir)) return lib::Fail(lib::WrapWith("failed to create output directory", err));
  return std::unique_ptr<FileWriter>(new FileWriter(dir, std::move(format)));
}

std::string SanitizeExportID(std::string_view id) {
  id = lib::TrimSpace(id);
  std::string out;
  out.reserve(id.size());
  while (!id.empty()) {
    lib::DecodedRune d = lib::DecodeRune(id);
    out.push_back(Kept(d.rune) ? static_cast<char>(d.rune) : '_');
    id.remove_prefix(d.width);
  }
  std::size_t b = out.find_first_not_of('.');
  if (b == std::string::npos) return "unknown";
  std::size_t e = out.find_last_not_of('.');
  return out.substr(b, e - b + 1);
}

}  // namespace receiver
