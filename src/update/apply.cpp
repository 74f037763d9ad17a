/*
 * Replaces the running executable with a verified release, and puts the previous one back on
 * request. Apply settles which manifest to trust, downloads the archive beside the executable
 * while hashing it, extracts and checks the new binary, then swaps it in by rename and archives
 * the old one under the home directory. Rollback sends that archived file through the same stage,
 * check, swap and archive steps. Both keep the replaced binary as exec_path plus ".prev.tmp"
 * during the swap, and Rollback also looks there when an interrupted run left no archive. Until
 * the swap begins, a failure leaves exec_path as it was.
 */
#include "update/apply.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/files.h"
#include "lib/text.h"
#include "update/auto.h"
#include "update/signed.h"

namespace update {
namespace {

// A bare file name has no parent path; "." keeps names built as Dir(path) + "/x" in the working
// directory instead of at the root.
std::string Dir(const std::string& path) {
  std::string d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// Puts text into an error message with its bounds visible: a"b comes out as "a\"b".
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The code is a parameter so that a caller can save errno before a close() or another call
// overwrites it.
lib::Error SysErr(std::string_view what, int code) { return lib::Err(fmt::format("{}: {}", what, lib::ErrnoText(code))); }

// Cuts at the last slash of either kind, so "pkg/bin/tool" and "pkg\tool" both give "tool"; a name
// ending in a slash gives an empty string.
std::string BaseName(std::string_view name) {
  auto at = name.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

// Removes a file on every way out unless released.
struct Remover {
  // Empty means released. Clear it once the file has been renamed away; a copy of this struct
  // would unlink the same path a second time.
  std::string path;
  ~Remover() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The destination of an extracted executable: created or truncated, mode 0755, with the
// size rule applied while copying.
class BinaryOut {
 public:
  // The mode counts only when the file is created here. Apply hands in a staged file that already
  // exists with 0600, which therefore keeps that mode until Apply changes it. O_NOFOLLOW makes the
  // open fail if dest is a symbolic link.
  lib::Error Open(const std::string& dest) {
    fd_ = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
    if (fd_ < 0) return SysErr("extract: create output", errno);
    return {};
  }
  // Accepts one byte past the limit so that Finish can tell "too big" from "exactly".
  lib::Error Write(const char* data, std::size_t n) {
    // written_ never passes the limit plus one, so this cannot wrap. With a limit of 100 and 98
    // bytes written, a 10-byte call stores 3 and drops the rest without an error; Finish reports
    // the excess.
    std::uint64_t room = kMaxBinaryBytes + 1 - written_;
    if (n > room) n = static_cast<std::size_t>(room);
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return SysErr("extract: write binary", errno);
      }
      data += w;
      n -= static_cast<std::size_t>(w);
      written_ += static_cast<std::uint64_t>(w);
    }
    return {};
  }
  // True once the extra byte is stored. The copy loops test it so that an entry that unpacks to a
  // huge size stops at the limit instead of being read to its end.
  bool Full() const { return written_ > kMaxBinaryBytes; }
  lib::Error Finish(lib::Error copy_err) {
    // Taking the descriptor out first keeps the destructor from closing it again.
    int fd = std::exchange(fd_, -1);
    bool closed = fd < 0 || ::close(fd) == 0;
    int close_errno = errno;
    // The copy error comes first because it is the cause; a close failure or the size is worth
    // reporting only when copying went well. The descriptor has been closed by now in every case.
    if (copy_err) return copy_err;
    if (!closed) return SysErr("extract: close output", close_errno);
    if (written_ > kMaxBinaryBytes) return lib::Err(fmt::format("extract: binary exceeds {} byte limit", kMaxBinaryBytes));
    return {};
  }
  ~BinaryOut() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

lib::Error NotFound(std::string_view wanted) { return lib::Err(fmt::format("extract: {} not found in archive", wanted)); }

// Reads a numeric tar header field in either of its two encodings. A value too large for 64 bits
// becomes UINT64_MAX, which the caller's size limit then refuses.
std::uint64_t TarNumber(const char* field, std::size_t len) {
  // Base-256 for sizes that octal cannot hold.
  if (static_cast<unsigned char>(field[0]) & 0x80) {
    // The top bit only marks the encoding; the other seven bits and the following bytes form a
    // big-endian number. A field ending in 0x01 0x00, with zeros between the mark and those, gives
    // 256.
    std::uint64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
    for (std::size_t i = 1; i < len; ++i) {
      // Another shift by eight would push set bits out and turn an enormous size into a small one.
      if (v > (UINT64_MAX >> 8)) return UINT64_MAX;
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < len && (field[i] == ' ' || field[i] == '\0')) ++i;
  // Stops at the NUL or space that ends the digits: "00000001750" gives 1000. A field without
  // digits gives 0.
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v > (UINT64_MAX >> 3)) return UINT64_MAX;
    v = (v << 3) | static_cast<std::uint64_t>(field[i] - '0');
  }
  return v;
}

// A name that fills its field has no closing NUL, so the length has to bound the search.
std::string TarField(const char* field, std::size_t len) { return std::string(field, strnlen(field, len)); }

// "path" of a pax extended header ("<len> path=<value>\n" records).
std::string PaxPath(const std::string& data) {
  // The length at the start of a record counts the whole record: its own digits, the space and the
  // line break. For "12 path=a/b\n" the space is at 2, so the record text is the 9 characters from
  // 3, and the path is "a/b". A later path record replaces an earlier one, and a malformed length
  // ends the scan with what was found so far.
  std::size_t at = 0;
  std::string path;
  while (at < data.size()) {
    auto space = data.find(' ', at);
    if (space == std::string::npos) break;
    std::size_t len = 0;
    for (std::size_t i = at; i < space; ++i) {
      // Testing len before each multiplication keeps a long run of digits from overflowing it.
      if (data[i] < '0' || data[i] > '9' || len > data.size()) return path;
      len = len * 10 + static_cast<std::size_t>(data[i] - '0');
    }
    if (len == 0 || at + len > data.size()) break;
    std::string record = data.substr(space + 1, at + len - space - 1);
    if (record.ends_with('\n')) record.pop_back();
    if (record.starts_with("path=")) path = record.substr(5);
    at += len;
  }
  return path;
}

// Reads exactly n bytes from the gzip stream; false at a short read.
bool GzReadFull(gzFile gz, char* buf, std::size_t n) {
  while (n > 0) {
    // gzread reports its count as an int, so each request is kept to 1 MiB, well inside that
    // range.
    int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
    int got = gzread(gz, buf, static_cast<unsigned>(chunk));
    // Zero is the end of the stream and a negative value an error; GzError gives the caller the
    // text for either.
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string GzError(gzFile gz) {
  int code = 0;
  const char* msg = gzerror(gz, &code);
  // When zlib has no error recorded, the data simply ended early, hence the fixed text. The result
  // is a copy because zlib's message does not outlive the gzFile.
  return code == Z_OK || msg == nullptr || *msg == '\0' ? "unexpected end of archive" : msg;
}

// Little-endian fields of zip records.
std::uint32_t U16(const unsigned char* p) { return p[0] | (p[1] << 8); }
// The bytes 78 56 34 12 give 0x12345678. The top byte is widened before its shift because as an
// int it could run into the sign bit.
std::uint32_t U32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads at an absolute position and leaves the file offset alone, so the zip code can go from the
// directory at the end back to an entry. Reaching the end of the file before n bytes is a failure.
bool PreadFull(int fd, unsigned char* buf, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

// Tries up to four times, pausing 150, 300 and 450 ms in between, so a lasting failure costs 900
// ms. Any error is retried, whatever its code.
lib::Error RenameWithRetry(const std::string& from, const std::string& to) {
  static constexpr int kPauses[] = {150, 300, 450};
  for (int attempt = 0;; ++attempt) {
    if (RenameCall()(from.c_str(), to.c_str()) == 0) return {};
    // Saved at once, since the calls that follow may change errno.
    int code = errno;
    // Must return before kPauses is indexed with 3, one past its end; this number and the length
    // of the array change together.
    if (attempt == 3) return lib::Err(fmt::format("rename {} {}: {}", from, to, lib::ErrnoText(code)));
    RenamePause()(std::chrono::milliseconds(kPauses[attempt]));
  }
}

// Copies the open file in (not closed here) to dst, created or truncated with 0755.
lib::Error CopyFromFd(int in, const std::string& dst) {
  // Reads from the current offset of in, so a caller that has already read from it would get only
  // the rest. An existing dst keeps its mode, which is why Rollback sets the mode itself
  // afterwards.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) return SysErr("copy: open " + dst, errno);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(out);
      return SysErr("copy: write " + dst, code);
    }
    if (n == 0) break;
    // Finishes the whole buffer before the next read, since one write() may take only part of it.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int code = errno;
        ::close(out);
        return SysErr("copy: write " + dst, code);
      }
      off += w;
    }
  }
  // The data is flushed before success is reported, because Rollback next renames the copy over
  // the executable, and that name should not point at bytes still held only in memory.
  if (::fsync(out) != 0 || ::close(out) != 0) return SysErr("copy: close " + dst, errno);
  return {};
}

lib::Error CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SysErr("copy: open " + src, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } close_in{in};
  return CopyFromFd(in, dst);
}

// Keeps the current executable's bytes under side without ever leaving exec_path
// empty: a hard link when the file system allows one, else (a file system without
// links) the rename of the original design, which the caller's rescue covers.
lib::Error SideCopy(const std::string& exec_path, const std::string& side) {
  ::unlink(side.c_str());
  // link() fails when the name is taken, so a side file left by an earlier run has to go first.
  // Afterwards both names share one file; renaming a new binary over exec_path replaces only that
  // name, and side keeps the old bytes.
  if (::link(exec_path.c_str(), side.c_str()) == 0) return {};
  // On this path exec_path does not exist until the caller moves the new file in. That is why
  // Apply and Rollback stat it after a failed swap before choosing what to undo.
  return RenameWithRetry(exec_path, side);
}

// Gives 16 hex digits for a temporary file name. If getrandom fails or returns too little, the
// clock fills in; the O_EXCL open in Apply still refuses a name that exists.
std::string RandomPart() {
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(b, &t, sizeof b);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string HomeOrEmpty() {
  auto home = config::HomeDir();
  return home ? *home : std::string();
}

// Moves the side copy to its lasting place under the home directory and returns that path. On
// failure side may still be there, and the caller decides what becomes of it.
lib::Result<std::string> ArchivePrevBackup(const std::string& side) {
  std::string home = HomeOrEmpty();
  if (lib::TrimSpace(home).empty()) return lib::Fail(lib::Err("archive prev: resolve home: no home directory"));
  // PrevBinaryPath and Rollback build this same path on their own; all three have to change
  // together.
  std::string prev = home + "/.tessarin/bin/tessarin.prev";
  std::error_code ec;
  std::filesystem::create_directories(Dir(prev), ec);
  if (ec) return lib::Fail(lib::Err("archive prev: mkdir: " + ec.message()));
  ::chmod(Dir(prev).c_str(), 0700);
  // A rename cannot cross file systems, and the home directory may be on another one than the
  // executable. The copy covers that case, and the side file is removed only once the copy has
  // succeeded.
  if (RenameCall()(side.c_str(), prev.c_str()) != 0) {
    if (auto err = CopyFile(side, prev)) return lib::Fail(err);
    ::unlink(side.c_str());
  }
  return prev;
}

}  // namespace

// Returned by reference so that a test can replace the pause and run the retries without waiting.
SleepFunc& RenamePause() {
  static SleepFunc f = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return f;
}

// A replacement has to behave like rename(): 0 for success, otherwise nonzero with errno set,
// because RenameWithRetry reads errno right after the call.
RenameFunc& RenameCall() {
  static RenameFunc f = [](const char* from, const char* to) { return ::rename(from, to); };
  return f;
}

// Rollback returns this when there is no archived file and no usable side copy either.
const lib::Error& ErrNoPrevBinary() {
  static const lib::Error e = lib::Err("no previous binary archived; nothing to roll back to");
  return e;
}

// Only builds the path; the file need not exist. An unknown home directory gives an empty string.
std::string PrevBinaryPath() {
  std::string home = HomeOrEmpty();
  return home.empty() ? "" : home + "/.tessarin/bin/tessarin.prev";
}

// The query and fragment are cut off before the suffix is tested, so "Tool.ZIP?v=2" counts as a
// zip.
bool IsZipArtifact(std::string_view url) {
  std::string u = lib::AsciiLower(lib::TrimSpace(url));
  u = u.substr(0, u.find_first_of("?#"));
  return u.ends_with(".zip");
}

// Streams the body into fd and the digest at the same time, following redirects itself so that
// each hop passes the scheme check. The bytes are in the file before the digest is known, so the
// caller must not use them unless this returns without an error. fd stays open.
lib::Error DownloadAndVerify(std::stop_token stop, const std::string& url, const std::string& expected, int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return lib::Err("download: sha256 unavailable");
  // Changes with each redirect, while url stays as given for the status message.
  std::string current = url;
  lib::Error write_err;
  for (int request = 1;; ++request) {
    // The archive is fetched over https only, loopback included; the digest then
    // guards the bytes, but a plain-http hop would still reveal what is fetched.
    if (!lib::AsciiLower(current).starts_with("https://")) {
      return lib::Err(fmt::format("download: request: refusing non-HTTPS URL {}", Quote(current)));
    }
    httpc::Request req;
    req.url = current;
    req.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", "tessarin-cli/update-apply"}};
    req.timeout = std::chrono::milliseconds(0);
    req.stop = stop;
    req.max_body = 64 * 1024;
    // The digest and fd carry over from one request to the next and are not reset, so a redirect's
    // own body must not be mixed into the archive.
    req.on_head = [](int status, const httpc::HeaderList&) { return status == 200; };
    // Each chunk is hashed, then written out in full. On failure the reason is left in write_err,
    // since returning false cannot carry it.
    req.body_sink = [&](std::string_view chunk) {
      if (EVP_DigestUpdate(md.get(), chunk.data(), chunk.size()) != 1) {
        write_err = lib::Err("sha256 update failed");
        return false;
      }
      while (!chunk.empty()) {
        ssize_t w = ::write(fd, chunk.data(), chunk.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          write_err = lib::Err(lib::ErrnoText(errno));
          return false;
        }
        chunk.remove_prefix(static_cast<std::size_t>(w));
      }
      return true;
    };
    auto resp = httpc::Do(req);
    if (!resp) {
      // The sink's own error, such as a full disk, says more than the failed request it led to, so
      // it is looked at first.
      if (write_err) return lib::Wrap("download: read body: " + write_err.Message(), write_err);
      return lib::Wrap("download: request: " + resp.error().Message(), resp.error());
    }
    int status = resp->status;
    // A redirect without a Location falls through to the status check below and is reported as an
    // error.
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      std::string loc(resp->Header("Location"));
      if (!loc.empty()) {
        // Requests count from 1: the tenth may still deliver the archive, but if it answers with
        // another redirect the download ends here.
        if (request >= 10) return lib::Err("download: request: stopped after 10 redirects");
        // Location may be relative, so it is resolved against the hop that sent it; the top of the
        // loop then tests the scheme of the result.
        current = httpc::ResolveLocation(current, loc);
        continue;
      }
    }
    if (status != 200) return lib::Err(fmt::format("download: {} returned status {}", url, status));
    break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return lib::Err("download: sha256 final failed");
  std::string got;
  for (unsigned int i = 0; i < len; ++i) got += fmt::format("{:02x}", digest[i]);
  // The computed digest is lowercase hex, so the expected one is brought to that form; uppercase
  // or surrounding blanks in a manifest do not count as a mismatch.
  std::string want = lib::AsciiLower(lib::TrimSpace(expected));
  if (got != want) return lib::Err(fmt::format("download: SHA-256 mismatch (got {}, expected {}); refusing to apply", got, want));
  return {};
}

// Walks the tar headers front to back and unpacks the first regular file whose base name is
// wanted. The entry's path serves only for this match; the output always goes to dest.
lib::Error ExtractBinaryFromTarGz(const std::string& archive, std::string_view wanted, const std::string& dest) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysErr("extract: open archive", errno);
  gzFile gz = gzdopen(fd, "rb");
  if (gz == nullptr) {
    ::close(fd);
    return lib::Err("extract: gzip reader: cannot start decompression");
  }
  // From here gzclose also closes fd, which gzdopen took over; a separate close would hit a
  // descriptor that is no longer ours.
  std::unique_ptr<gzFile_s, decltype(&gzclose)> closer(gz, gzclose);
  // Filled by an extended header and used up by the entry that follows it.
  std::string long_name;
  char block[512];
  // A gzip stream is passed over by decompressing it, so skipping an entry means reading all its
  // blocks.
  auto skip = [&](std::uint64_t n) {
    std::vector<char> buf(1 << 16);
    while (n > 0) {
      auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
      if (!GzReadFull(gz, buf.data(), chunk)) return false;
      n -= chunk;
    }
    return true;
  };
  for (;;) {
    int got = gzread(gz, block, sizeof block);
    // The stream ended exactly on a block boundary: the archive is complete but lacks the file. A
    // partial block is reported as damage instead.
    if (got == 0) return NotFound(wanted);
    if (got != static_cast<int>(sizeof block)) return lib::Err("extract: read tar header: " + GzError(gz));
    // A block of zeros marks the end of a tar archive.
    if (std::all_of(block, block + 512, [](char c) { return c == 0; })) return NotFound(wanted);
    std::uint64_t size = TarNumber(block + 124, 12);
    // Contents are padded to whole 512-byte blocks: 1000 bytes take 1024, while 1024 stay 1024
    // thanks to the outer remainder. A wrapped sum does no harm, as the next line refuses such
    // sizes.
    std::uint64_t padded = size + ((512 - size % 512) % 512);
    if (size > (1ull << 40)) return lib::Err("extract: read tar header: entry size out of range");
    char type = block[156];
    if (type == 'L' || type == 'x') {
      // A long name for the next entry: GNU's 'L' holds it whole, pax's 'x' as "path=".
      if (size > (1u << 20)) return lib::Err("extract: read tar header: extended header too large");
      // Reads the padding too, so that the next read starts on a header, then cuts the data back
      // to its real size.
      std::string data(static_cast<std::size_t>(padded), '\0');
      if (!GzReadFull(gz, data.data(), data.size())) return lib::Err("extract: read tar header: " + GzError(gz));
      data.resize(static_cast<std::size_t>(size));
      // GNU's name ends in a NUL, and c_str() drops it along with anything after it.
      long_name = type == 'L' ? std::string(data.c_str()) : PaxPath(data);
      continue;
    }
    std::string name = TarField(block, 100);
    // The ustar format splits a path too long for the 100-byte name and puts its leading part in
    // the prefix field.
    if (std::memcmp(block + 257, "ustar", 5) == 0) {
      std::string prefix = TarField(block + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // The exchange empties long_name, otherwise the next entry would inherit it.
    if (!long_name.empty()) name = std::exchange(long_name, {});
    // Old archives mark a regular file with NUL instead of '0'. Directories and links are skipped
    // even when their name matches.
    bool regular = type == '0' || type == '\0';
    if (!regular || BaseName(name) != wanted) {
      if (!skip(padded)) return lib::Err("extract: read tar header: " + GzError(gz));
      continue;
    }
    BinaryOut out;
    if (auto err = out.Open(dest)) return err;
    lib::Error copy_err;
    std::vector<char> buf(1 << 16);
    std::uint64_t left = size;
    // Stops early when the size limit is passed; Finish then turns that into the error.
    while (left > 0 && !out.Full()) {
      auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      if (!GzReadFull(gz, buf.data(), chunk)) {
        copy_err = lib::Err("extract: write binary: " + GzError(gz));
        break;
      }
      if ((copy_err = out.Write(buf.data(), chunk))) break;
      left -= chunk;
    }
    return out.Finish(copy_err);
  }
}

// Finds the end record, walks the central directory it points to and unpacks the first file whose
// base name matches. Unlike the tar reader it ignores letter case in that match.
lib::Error ExtractBinaryFromZip(const std::string& archive, std::string_view wanted, const std::string& dest) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysErr("extract: open zip", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysErr("extract: open zip", errno);
  auto fail_open = [](std::string_view why) { return lib::Err(fmt::format("extract: open zip: {}", why)); };
  off_t size = st.st_size;
  // The end record is 22 bytes and may be followed by a comment of up to 65535, so it has to lie
  // within this tail. A shorter file is read whole.
  std::size_t tail = static_cast<std::size_t>(std::min<off_t>(size, 22 + 65535));
  if (tail < 22) return fail_open("zip: not a valid zip file");
  std::vector<unsigned char> end(tail);
  if (!PreadFull(fd, end.data(), tail, size - static_cast<off_t>(tail))) return fail_open("zip: read error");
  std::size_t eocd = std::string::npos;
  // The first i tried is tail - 22, the last place where a whole record fits, and the search goes
  // backwards to 0. This keeps the field reads below inside the buffer.
  for (std::size_t i = tail - 22 + 1; i-- > 0;) {
    if (U32(&end[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return fail_open("zip: not a valid zip file");
  std::uint32_t entries = U16(&end[eocd + 10]);
  std::uint32_t cd_size = U32(&end[eocd + 12]);
  std::uint32_t cd_at = U32(&end[eocd + 16]);
  // The sum is done in off_t, so two large 32-bit values cannot wrap to a small one. The 64 MiB
  // cap bounds the allocation that follows.
  if (static_cast<off_t>(cd_at) + cd_size > size || cd_size > (64u << 20)) return fail_open("zip: not a valid zip file");
  std::vector<unsigned char> cd(cd_size);
  if (!PreadFull(fd, cd.data(), cd_size, cd_at)) return fail_open("zip: read error");
  std::size_t at = 0;
  for (std::uint32_t n = 0; n < entries; ++n) {
    // The fixed 46 bytes must be present before any field is read. This also catches an at that
    // the previous entry's extra and comment lengths moved past the end.
    if (at + 46 > cd.size() || U32(&cd[at]) != 0x02014b50) return fail_open("zip: not a valid zip file");
    std::uint32_t method = U16(&cd[at + 10]);
    // Taken from the central directory, because a local header may leave its sizes at zero when
    // the archive was written as a stream.
    std::uint32_t csize = U32(&cd[at + 20]);
    std::size_t name_len = U16(&cd[at + 28]), extra = U16(&cd[at + 30]), comment = U16(&cd[at + 32]);
    std::uint32_t local = U32(&cd[at + 42]);
    if (at + 46 + name_len > cd.size()) return fail_open("zip: not a valid zip file");
    std::string name(reinterpret_cast<const char*>(&cd[at + 46]), name_len);
    // Advanced before the name test, so that continue lands on the next record.
    at += 46 + name_len + extra + comment;
    if (name.ends_with('/') || lib::AsciiLower(BaseName(name)) != lib::AsciiLower(wanted)) continue;

    auto fail_entry = [&](std::string_view why) { return lib::Err(fmt::format("extract: open {} in zip: {}", name, why)); };
    unsigned char lh[30];
    if (!PreadFull(fd, lh, sizeof lh, local) || U32(lh) != 0x04034b50) return fail_entry("zip: not a valid zip file");
    // The local header has its own name and extra lengths, which may differ from those in the
    // central directory, so the start of the data is worked out from these.
    off_t data_at = static_cast<off_t>(local) + 30 + U16(lh + 26) + U16(lh + 28);
    if (data_at + static_cast<off_t>(csize) > size) return fail_entry("zip: not a valid zip file");
    if (method != 0 && method != 8) return fail_entry("zip: unsupported compression algorithm");

    BinaryOut out;
    if (auto err = out.Open(dest)) return err;
    lib::Error copy_err;
    std::vector<unsigned char> in(1 << 16), buf(1 << 16);
    z_stream z{};
    // Negative window bits select raw deflate, since zip data carries no zlib header. Finish
    // closes the output and hands back the error.
    if (method == 8 && inflateInit2(&z, -MAX_WBITS) != Z_OK) return out.Finish(lib::Err("extract: write binary: inflate init failed"));
    std::uint64_t left = csize;
    off_t pos = data_at;
    bool stream_end = false;
    while (left > 0 && !out.Full() && !stream_end) {
      auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
      if (!PreadFull(fd, in.data(), chunk, pos)) {
        copy_err = lib::Err("extract: write binary: unexpected EOF");
        break;
      }
      pos += static_cast<off_t>(chunk);
      left -= chunk;
      // Method 0 is stored data and goes out as it is; everything below is for method 8.
      if (method == 0) {
        if ((copy_err = out.Write(reinterpret_cast<const char*>(in.data()), chunk))) break;
        continue;
      }
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(chunk);
      // One input chunk can unpack to many output buffers, so inflate is called again until the
      // input is used up, the stream ends or the size limit is passed.
      while (z.avail_in > 0 && !out.Full()) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
          copy_err = lib::Err("extract: write binary: flate: corrupt input");
          break;
        }
        if ((copy_err = out.Write(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out))) break;
        if (rc == Z_STREAM_END) {
          stream_end = true;
          break;
        }
      }
      if (copy_err) break;
    }
    if (method == 8) {
      // Input that runs out before the deflate end mark is a truncated entry. A stop at the size
      // limit is left out here so that Finish can name the real reason.
      if (!copy_err && !stream_end && !out.Full()) copy_err = lib::Err("extract: write binary: unexpected EOF");
      // The loops above are left by break and not by return, so zlib's state is always freed here.
      inflateEnd(&z);
    }
    return out.Finish(copy_err);
  }
  return NotFound(wanted);
}

// The format is judged by the URL because the downloaded file has a temporary name without a
// telling suffix. Whatever is not a zip is read as a gzipped tar.
lib::Error ExtractBinary(const std::string& archive, const std::string& url, std::string_view wanted,
                         const std::string& dest) {
  return IsZipArtifact(url) ? ExtractBinaryFromZip(archive, wanted, dest) : ExtractBinaryFromTarGz(archive, wanted, dest);
}

// Tests replace these two calls to decide whether a key is pinned and what the signed manifest
// says.
ApplyEffects& ApplySeams() {
  static ApplyEffects e{.has_pinned_key = HasPinnedKey, .fetch_verified = FetchVerified};
  return e;
}

namespace {

// The signed manifest's record of the release m announces: same version, same SHA-256,
// or the release is refused with the automatic updater's words.
lib::Result<Manifest> VerifyRelease(std::stop_token stop, const Manifest& m) {
  // Gives back the signed record, not m, so that the URL and digest used afterwards are the signed
  // ones.
  const std::string channel(kReleaseChannel);
  auto refuse = [](const lib::Error& why) {
    return lib::Wrap("could not verify the release manifest: " + why.Message(), why);
  };
  auto signed_release = ApplySeams().fetch_verified(stop, config::UpdateManifestURL(channel), channel);
  if (!signed_release) return lib::Fail(refuse(signed_release.error()));
  auto digest = [](std::string_view s) { return lib::AsciiLower(lib::TrimSpace(s)); };
  // The comparison is asked both ways round; the versions agree only when neither call returns
  // true.
  if (CompareVersions(signed_release->Version, m.Version) || CompareVersions(m.Version, signed_release->Version) ||
      digest(signed_release->SHA256) != digest(m.SHA256)) {
    return lib::Fail(refuse(lib::Err(fmt::format("the signed manifest announces {} ({}), not {} ({})",
                                                 signed_release->Version, digest(signed_release->SHA256), m.Version,
                                                 digest(m.SHA256)))));
  }
  return *signed_release;
}

}  // namespace

// Downloads, checks and installs the release in m over exec_path. The checks that need no network
// come first. Success means the swap took place; an empty PrevPath in the result says that the old
// binary could not be archived.
lib::Result<ApplyResult> Apply(std::stop_token stop, const Manifest& m, const std::string& exec_path, const StagedCheck& check) {
  if (lib::TrimSpace(m.URL).empty()) return lib::Fail(lib::Err("apply: manifest has no artifact URL (no binary published for this platform?)"));
  if (lib::TrimSpace(m.SHA256).empty()) return lib::Fail(lib::Err("apply: manifest has no SHA-256; refusing to apply without an integrity check"));
  if (lib::TrimSpace(exec_path).empty()) return lib::Fail(lib::Err("apply: ExecPath is required"));
  if (!lib::AsciiLower(m.URL).starts_with("https://")) return lib::Fail(lib::Err(fmt::format("apply: refusing non-HTTPS artifact URL {}", Quote(m.URL))));

  // A build that pins a release key installs only what a signed manifest announces,
  // whoever asks: the manual update as much as the automatic one.
  Manifest release = m;
  // A manifest already marked Verified is not fetched a second time, and a build without a pinned
  // key uses m as given.
  if (!m.Verified && ApplySeams().has_pinned_key()) {
    auto signed_release = VerifyRelease(stop, m);
    if (!signed_release) return lib::Fail(signed_release.error());
    release = *signed_release;
    // The check above covered only m.URL; the signed manifest may name another one.
    if (!lib::AsciiLower(release.URL).starts_with("https://")) {
      return lib::Fail(lib::Err(fmt::format("apply: refusing non-HTTPS artifact URL {}", Quote(release.URL))));
    }
  }

  // The temporary files sit beside the executable, so the final rename stays within one directory.
  // Renaming from elsewhere could cross file systems and fail.
  std::string dir = Dir(exec_path);
  std::string tmp_name = ".tessarin-update-" + RandomPart() + ".archive";
  std::string tmp = dir + "/" + tmp_name;
  // O_EXCL refuses a name that already exists, so the archive is written only to a file made here.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return lib::Fail(lib::Err(fmt::format("apply: create temp file in {}: {} (write permission needed; consider sudo or move binary to a writable location)",
                                          dir, lib::ErrnoText(errno))));
  }
  // Set up after the open has succeeded, so a file that belongs to someone else is not removed. It
  // is never released: the archive goes away on success as well.
  Remover remove_tmp{tmp};
  if (auto err = DownloadAndVerify(stop, release.URL, release.SHA256, fd)) {
    ::close(fd);
    return lib::Fail(err);
  }
  // close() can report a write error that showed up late, and the archive is about to be read back
  // by name.
  if (::close(fd) != 0) return lib::Fail(SysErr("apply: close archive", errno));

  std::string staged = dir + "/.tessarin-update-" + tmp_name + ".bin";
  // The staged name must be ours alone before anything is written to it.
  int sfd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (sfd < 0) return lib::Fail(SysErr("extract: create output", errno));
  ::close(sfd);
  // Guards the staged file until it has been renamed into place.
  Remover remove_staged{staged};
  if (auto err = ExtractBinary(tmp, release.URL, kArchiveBinaryName, staged)) return lib::Fail(err);
  // The file was created with 0600 and extraction kept that mode, so it becomes executable only
  // here, after the digest and the unpacking have succeeded.
  if (::chmod(staged.c_str(), 0755) != 0) return lib::Fail(SysErr("apply: chmod new binary", errno));
  if (check) {
    // Runs before exec_path is touched, so a binary that fails costs nothing but the staged file.
    if (auto err = check(staged)) return lib::Fail(StagedCheckError(err));
  }

  // Rollback looks for this exact name after an interrupted run; change both together.
  std::string side = exec_path + ".prev.tmp";
  if (auto err = SideCopy(exec_path, side)) return lib::Fail(lib::Wrap("apply: backup current binary: " + err.Message(), err));
  // Replaces the name in one step: another process starting the program finds either the old file
  // or the new one.
  if (auto err = RenameWithRetry(staged, exec_path)) {
    // Whether exec_path still exists tells which way SideCopy went: present after a hard link,
    // absent after its fallback rename.
    struct stat st {};
    if (::stat(exec_path.c_str(), &st) == 0) {
      // The link kept the old file in place: nothing to restore.
      ::unlink(side.c_str());
      return lib::Fail(lib::Wrap("apply: install new binary: " + err.Message(), err));
    }
    // The old binary was moved aside, so it has to go back. If that fails too, side is left on
    // disk and named in the message, as it is then the only copy of the old program.
    if (auto restore = RenameWithRetry(side, exec_path)) {
      return lib::Fail(lib::Err(fmt::format("apply: install new binary failed ({}); restore also failed ({}); manual recovery: rename {} back to {}",
                                            err.Message(), restore.Message(), side, exec_path)));
    }
    return lib::Fail(lib::Wrap("apply: install new binary: " + err.Message(), err));
  }
  // The staged name is now exec_path, so there is nothing left to remove.
  remove_staged.path.clear();
  ApplyResult result{release.Version, ""};
  // The new binary is already in place, so a failed archive does not fail the update; PrevPath
  // just stays empty.
  if (auto prev = ArchivePrevBackup(side)) {
    result.PrevPath = *prev;
  } else {
    ::unlink(side.c_str());
  }
  return result;
}

namespace {

// The file at path opened for reading without following a link and without waiting
// (a FIFO there must not hang the rollback), or -1 with errno set.
int OpenNoFollow(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

}  // namespace

// Uses SelfCheck as the test the old binary has to pass; the other overload takes the caller's own
// check, or an empty one for none.
lib::Result<RollbackResult> Rollback(const std::string& exec_path) {
  return Rollback(exec_path, [](const std::string& staged) { return SelfCheck({}, staged, ""); });
}

// Puts the archived binary back at exec_path and archives the one it replaces, so a second
// rollback returns to where things were if that archiving worked.
lib::Result<RollbackResult> Rollback(const std::string& exec_path, const StagedCheck& check) {
  if (lib::TrimSpace(exec_path).empty()) return lib::Fail(lib::Err("rollback: execPath is required"));
  std::string home = HomeOrEmpty();
  if (lib::TrimSpace(home).empty()) return lib::Fail(lib::Err("rollback: resolve home: no home directory"));
  std::string prev = home + "/.tessarin/bin/tessarin.prev";
  std::string side = exec_path + ".prev.tmp";
  std::string source = prev;
  int in = OpenNoFollow(prev);
  // Only a missing archive leads to the side copy. Any other failure, such as a symbolic link at
  // that path, is reported below.
  if (in < 0 && errno == ENOENT) {
    // A run killed between the swap and the archiving left the replaced binary as the
    // side copy: that is the previous binary, unless it is the running one itself.
    struct stat side_st {}, exe_st {};
    // The same device and inode mean that side is a hard link to the running binary: the earlier
    // run stopped after SideCopy but before the swap, so there is nothing older to return to.
    if (::lstat(side.c_str(), &side_st) == 0 && S_ISREG(side_st.st_mode) &&
        !(::stat(exec_path.c_str(), &exe_st) == 0 && exe_st.st_dev == side_st.st_dev && exe_st.st_ino == side_st.st_ino)) {
      source = side;
      in = OpenNoFollow(side);
    } else {
      return lib::Fail(ErrNoPrevBinary());
    }
  }
  if (in < 0) return lib::Fail(SysErr(fmt::format("rollback: open {}", source), errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } close_in{in};
  struct stat st {};
  // Asks the open descriptor, not the path, so the file examined is the one that gets copied.
  if (::fstat(in, &st) != 0) return lib::Fail(SysErr(fmt::format("rollback: stat {}", source), errno));
  if (!S_ISREG(st.st_mode)) return lib::Fail(lib::Err(fmt::format("rollback: {} is not a regular file", source)));
  std::string staging = Dir(exec_path) + "/.tessarin-rollback.bin";
  ::unlink(staging.c_str());
  Remover remove_staging{staging};
  // A copy, not a move: the archive stays where it is if the check or the swap fails.
  if (auto err = CopyFromFd(in, staging)) return lib::Fail(err);
  // The umask may have taken bits off the mode given when the copy was created.
  if (::chmod(staging.c_str(), 0755) != 0) return lib::Fail(SysErr("rollback: chmod staging", errno));
  // The archived file is put in place only once it has shown that it runs: a truncated,
  // empty or foreign file would otherwise replace a working program.
  if (check) {
    if (auto err = check(staging)) return lib::Fail(lib::Wrap("rollback: the previous binary failed its check: " + err.Message(), err));
  }
  // This unlinks side, which may have been the source; its bytes are already in staging by now.
  if (auto err = SideCopy(exec_path, side)) return lib::Fail(lib::Wrap("rollback: backup current: " + err.Message(), err));
  if (auto err = RenameWithRetry(staging, exec_path)) {
    // As in Apply, an exec_path that still exists means the hard link kept it there, and only the
    // side name has to go.
    if (::stat(exec_path.c_str(), &st) == 0) {
      ::unlink(side.c_str());
      return lib::Fail(lib::Wrap("rollback: promote prev: " + err.Message(), err));
    }
    if (auto restore = RenameWithRetry(side, exec_path)) {
      return lib::Fail(lib::Err(fmt::format("rollback: promote prev failed ({}); restore also failed ({})", err.Message(), restore.Message())));
    }
    return lib::Fail(lib::Wrap("rollback: promote prev: " + err.Message(), err));
  }
  // staging has become exec_path, so the guard is released.
  remove_staging.path.clear();
  // The rollback has happened; keeping the replaced file is best effort (its directory
  // is made when a side copy was all there was).
  (void)ArchivePrevBackup(side);
  // The path the archive is kept at, even when the binary came from the side copy.
  return RollbackResult{prev};
}

}  // namespace update
