/*
 * Splits a byte stream into lines within one buffer that it reuses. Bytes come from a ReadFn, such
 * as the one FdReader makes, and Next hands out views into the buffer. begin_ <= scanned_ <= end_
 * holds throughout. Handled lines are moved out only when the buffer is full, and it grows only if
 * one unfinished line fills it.
 */
#include "mcp/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace mcp {

ReadFn FdReader(int fd) {
  return [fd](char* buf, std::size_t cap) -> lib::Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return lib::Fail(lib::Err(std::string("read: ") + std::strerror(errno)));
    }
  };
}

std::string LineTooLongError::Message() const {
  return fmt::format("a line of input is longer than the limit of {} bytes", limit_);
}

// A start of 0 becomes 1, because doubling 0 would never grow. start_size_ is initialized before
// max_, which reads it.
LineReader::LineReader(ReadFn read, std::size_t start, std::size_t max)
    : read_(std::move(read)), start_size_(start == 0 ? 1 : start), max_(max < start_size_ ? start_size_ : max) {}

lib::Result<std::optional<std::string_view>> LineReader::Next() {
  if (failed_) return lib::Fail(failed_);
  auto take = [this](std::size_t stop, std::size_t next) {
    std::string_view line(buf_.data() + begin_, stop - begin_);
    begin_ = scanned_ = next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  for (;;) {
    if (scanned_ < end_) {
      // The search resumes at scanned_, so a long line is not searched again after each read.
      const void* lf = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_);
      if (lf != nullptr) {
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data());
        return std::optional<std::string_view>(take(at, at + 1));
      }
      scanned_ = end_;
    }
    if (eof_) {
      if (begin_ == end_) return std::optional<std::string_view>();
      // This empties the buffer, so the next call returns nullopt.
      return std::optional<std::string_view>(take(end_, end_));
    }
    if (buf_.empty()) buf_.resize(start_size_);
    if (end_ == buf_.size()) {
      if (begin_ > 0) {
        // The lines before are handled: the unread one moves to the front.
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scanned_ -= begin_;
        begin_ = 0;
      }
      // begin_ is 0 here: the whole buffer is one unfinished line. From 4 with a limit of 16 it
      // grows to 8, then 16, then fails.
      if (end_ == buf_.size()) {
        if (buf_.size() >= max_) {
          failed_ = LineTooLongError(max_);
          return lib::Fail(failed_);
        }
        buf_.resize(std::min(buf_.size() * 2, max_));
      }
    }
    auto n = read_(buf_.data() + end_, buf_.size() - end_);
    if (!n) {
      failed_ = n.error();
      return lib::Fail(failed_);
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace mcp
