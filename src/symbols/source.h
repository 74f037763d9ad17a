// Internal to the symbols package: bounded reads of a library's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "symbols/symbols.h"
#include "lib/error.h"

namespace symbols::detail {

// The most bytes one table (symbols, strings, load commands) may take. A real library's
// dynamic symbol table is a few megabytes; this only keeps a file that claims a huge
// table, in a huge sparse file, from being read into memory.
inline constexpr std::uint64_t kMaxTableBytes = 256u << 20;

// The longest symbol name looked for; a longer one makes the table unreadable.
inline constexpr std::size_t kMaxNameBytes = 64u << 10;

// A window of bytes: a whole file or one image of a universal file.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t Size() const = 0;
  // Exactly n bytes at off into out; an error when the range is not inside the window.
  virtual lib::Error ReadAt(std::uint64_t off, std::uint64_t n, std::string& out) const = 0;

  // Whether [off, off+n) lies inside the window, without overflow.
  bool Holds(std::uint64_t off, std::uint64_t n) const { return off <= Size() && n <= Size() - off; }
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  lib::Error ReadAt(std::uint64_t off, std::uint64_t n, std::string& out) const override;

 private:
  std::string_view bytes_;
};

// Reads with pread from an open descriptor (not owned).
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  lib::Error ReadAt(std::uint64_t off, std::uint64_t n, std::string& out) const override;

 private:
  int fd_;
  std::uint64_t size_;
};

// A part of another source.
class SubSource final : public Source {
 public:
  SubSource(const Source& base, std::uint64_t off, std::uint64_t size) : base_(base), off_(off), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  lib::Error ReadAt(std::uint64_t off, std::uint64_t n, std::string& out) const override;

 private:
  const Source& base_;
  std::uint64_t off_;
  std::uint64_t size_;
};

// Little- or big-endian integers at an offset of a buffer the caller has sized.
std::uint16_t U16(std::string_view b, std::size_t off, bool big);
std::uint32_t U32(std::string_view b, std::size_t off, bool big);
std::uint64_t U64(std::string_view b, std::size_t off, bool big);

// The NUL-terminated name at off of a string table; an error when off lies outside it,
// the name runs to its end unterminated or is longer than kMaxNameBytes.
lib::Result<std::string_view> NameAt(std::string_view table, std::uint64_t off);

lib::Result<Names> ELFExports(const Source& src);
lib::Result<Names> MachOExports(const Source& src);

}  // namespace symbols::detail
