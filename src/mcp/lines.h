// Reading a byte stream line by line for the MCP server: one JSON-RPC message a line.
//
// The buffer starts at 64 KiB and doubles as a line needs, up to 4 MiB; a line together
// with its line end must fit in that. A carriage return just before the line feed is
// dropped, and a last line without a line end is a line too.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace mcp {

// Reads up to cap bytes into buf: the count read, 0 at the end of the input, or an error.
using ReadFn = std::function<lib::Result<std::size_t>(char* buf, std::size_t cap)>;

// read(2) on a file descriptor, interrupted calls retried.
ReadFn FdReader(int fd);

inline constexpr std::size_t kLineBufferStart = 64u << 10;
inline constexpr std::size_t kMaxLineBytes = 4u << 20;

// A line that does not fit in the buffer's limit.
class LineTooLongError final : public lib::ErrorImpl {
 public:
  explicit LineTooLongError(std::size_t limit) : limit_(limit) {}
  std::string Message() const override;

 private:
  std::size_t limit_;
};

class LineReader {
 public:
  explicit LineReader(ReadFn read, std::size_t start = kLineBufferStart, std::size_t max = kMaxLineBytes);

  // The next line without its line end, valid until the next call; nullopt at the end of
  // the input. A line over the limit or a read error is an error, and so is every call
  // after one.
  lib::Result<std::optional<std::string_view>> Next();

  // The buffer's size now (it grows only as far as the longest line needs).
  std::size_t BufferSize() const { return buf_.size(); }

 private:
  ReadFn read_;
  std::size_t start_size_;
  std::size_t max_;
  std::string buf_;
  std::size_t begin_ = 0;    // the unread line's first byte
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  std::size_t end_ = 0;      // bytes read so far
  bool eof_ = false;
  lib::Error failed_;
};

}  // namespace mcp
