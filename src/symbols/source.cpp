/*
 * Fetches byte ranges from memory, from an open file or from a window onto another source, decodes
 * integers and names from them, and runs the ELF or Mach-O reader for a caller. Both public entry
 * points build a source that lives only for the call and pass it to the reader by reference.
 * ReadAt checks the range against its own window before any byte is fetched; the decoders then
 * work on the buffers it filled and do no bounds checks on integers.
 */
#include "symbols/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/files.h"

namespace symbols::detail {

namespace {

lib::Error OutOfRange(std::uint64_t off, std::uint64_t n, std::uint64_t size) {
  return lib::Err(fmt::format("{} bytes at offset {} lie outside the file ({} bytes)", n, off, size));
}

}  // namespace

lib::Error MemorySource::ReadAt(std::uint64_t off, std::uint64_t n, std::string& out) const {
  if (!Holds(off, n)) return OutOfRange(off, n, Size());
  if (n > kMaxTableBytes) return lib::Err(fmt::format("a table of {} bytes is too large", n));
  out.assign(bytes_.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(n)));
  return {};
}

lib::Error FileSource::ReadAt(std::uint64_t off, std::uint64_t n, std::string& out) const {
  if (!Holds(off, n)) return OutOfRange(off, n, Size());
  if (n > kMaxTableBytes) return lib::Err(fmt::format("a table of {} bytes is too large", n));
  out.resize(static_cast<std::size_t>(n));
  std::uint64_t done = 0;
  // pread may return fewer bytes than asked, so each round resumes at off + done until all n are
  // in; an interrupted call is simply repeated.
  while (done < n) {
    ssize_t r = ::pread(fd_, out.data() + done, static_cast<std::size_t>(n - done), static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return lib::Err("read: " + lib::ErrnoText(errno));
    // The file shrank under us: what the header promised is not there.
    if (r == 0) return lib::Err("read: unexpected end of file");
    done += static_cast<std::uint64_t>(r);
  }
  return {};
}

// The size limit is left to the base. The check here matters even when the base holds the range:
// in a window of 100 bytes, 8 bytes at 96 are refused, or they would come from whatever follows
// the image.
lib::Error SubSource::ReadAt(std::uint64_t off, std::uint64_t n, std::string& out) const {
  if (!Holds(off, n)) return OutOfRange(off, n, Size());
  return base_.ReadAt(off_ + off, n, out);
}

std::uint16_t U16(std::string_view b, std::size_t off, bool big) {
  auto c = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(b[off + i])); };
  return big ? static_cast<std::uint16_t>(c(0) << 8 | c(1)) : static_cast<std::uint16_t>(c(1) << 8 | c(0));
}

std::uint32_t U32(std::string_view b, std::size_t off, bool big) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The most significant byte is taken first in either order: 12 34 56 78 (hex) gives 0x12345678
    // when big, and 0x78563412 when not.
    std::uint32_t byte = static_cast<unsigned char>(b[off + (big ? i : 3 - i)]);
    v = v << 8 | byte;
  }
  return v;
}

std::uint64_t U64(std::string_view b, std::size_t off, bool big) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t byte = static_cast<unsigned char>(b[off + (big ? i : 7 - i)]);
    v = v << 8 | byte;
  }
  return v;
}

lib::Result<std::string_view> NameAt(std::string_view table, std::uint64_t off) {
  if (off >= table.size()) return lib::Fail(lib::Err(fmt::format("name offset {} outside the string table", off)));
  std::string_view rest = table.substr(static_cast<std::size_t>(off));
  // Looked for within a bound: symbols that all point into one long unterminated run
  // would otherwise scan it once each, quadratic in the table's size.
  auto nul = rest.substr(0, kMaxNameBytes + 1).find('\0');
  if (nul == std::string_view::npos) {
    if (rest.size() > kMaxNameBytes) return lib::Fail(lib::Err(fmt::format("name longer than {} bytes", kMaxNameBytes)));
    return lib::Fail(lib::Err("unterminated name in the string table"));
  }
  // The result is a view into the table, so it is valid only while the caller keeps that buffer
  // unchanged.
  return rest.substr(0, nul);
}

}  // namespace symbols::detail

namespace symbols {

lib::Result<Names> ExportsOf(std::string_view bytes, Format format) {
  detail::MemorySource src(bytes);
  return format == Format::ELF ? detail::ELFExports(src) : detail::MachOExports(src);
}

lib::Result<Names> ReadExports(const std::string& path, Format format) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer. The type is then checked on
  // the descriptor, not the path, so the file checked is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return lib::Fail(lib::Err(fmt::format("open {}: {}", path, lib::ErrnoText(errno))));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lib::Fail(lib::Err(fmt::format("open {}: not a regular file", path)));
  }
  detail::FileSource src(fd, static_cast<std::uint64_t>(st.st_size));
  auto names = format == Format::ELF ? detail::ELFExports(src) : detail::MachOExports(src);
  ::close(fd);
  if (!names) return lib::Fail(lib::WrapWith(path, names.error()));
  return names;
}

}  // namespace symbols
