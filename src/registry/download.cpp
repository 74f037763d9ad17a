// The artifact downloader: a per-user cache of verified files, locked per entry within
// the process and across processes, resumed with Range after a broken transfer, retried
// with waits, stopped by a stall timer, and copied into the project only after the
// SHA-256 and size that the signed manifest declares have been checked.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/files.h"
#include "lib/queue.h"
#include "lib/text.h"
#include "registry/registry.h"
#include "ui/redact.h"

namespace registry {

namespace {

// Download validates the artifact's fields, takes both locks on its cache entry and first tries to
// serve that entry through CopyVerified. Failing that, FetchOnce fills a ".part" file, and once it
// succeeds Download renames that file to the entry name and copies it into the project, hashing
// the bytes a second time. The ".part" file is the state that attempts and later runs share: a
// stall or transport failure leaves it to be resumed, while a refused range or a wrong size or
// digest removes it. The kind of error FetchOnce returns decides whether Download tries again.
// Entry and ".part" have fixed names, so everything from lookup to final copy has to stay under
// the locks.
constexpr int kAttempts = 3;
// 4 GiB, applied only when the artifact declares no size (SizeBytes <= 0). FetchOnce refuses a
// total that reaches this value, so the largest accepted file is one byte smaller.
constexpr std::int64_t kMaxUndeclared = 4294967296LL;
constexpr std::size_t kMaxErrorBody = 8192;

// Incremental SHA-256 over one OpenSSL context. The context is freed in the destructor, so copying
// is deleted to prevent a double free.
struct Sha {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha() { EVP_MD_CTX_free(ctx); }
  Sha(const Sha&) = delete;
  Sha& operator=(const Sha&) = delete;
  void Update(std::string_view b) { EVP_DigestUpdate(ctx, b.data(), b.size()); }
  // Finalises the context, so it may be called once per object and only after the last Update.
  std::string Hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }
};

lib::Error Errno(const std::string& what) { return lib::Err(what + ": " + std::strerror(errno)); }

// Owns one descriptor, with -1 meaning none. Declaring the moves removes the copies, so two
// objects cannot close the same number.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may accept only part of the buffer; the accepted prefix is dropped and the
// rest offered again. A signal that interrupts the call is not an error.
lib::Error WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write");
    }
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

lib::Error MkdirAll(const std::string& path) {
  std::string cur;
  // Creates each prefix in turn: "/a/b" gives "/a", then "/a/b". The i > 0 test skips the leading
  // slash, which would otherwise yield an empty name.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return Errno("mkdir " + cur);
    }
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the final path is checked
  // to be a directory. stat follows links, so a cache directory that is a link to a directory is
  // accepted.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return lib::Err("mkdir " + path + ": not a directory");
  return {};
}

// One generator per thread, so concurrent downloads need no lock here. A name that does collide is
// caught by O_EXCL in CopyVerified.
std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// The umask can only be read by setting it, hence the set and restore. The mask is applied by hand
// because fchmod, unlike open, ignores it: a umask of 027 turns 0644 into 0640.
mode_t PlacedMode() {
  // Files placed in the project are ordinary files: 0644 under the user's umask.
  mode_t mask = ::umask(022);
  ::umask(mask);
  return 0644 & ~mask;
}

// The directory `rel` beneath the open directory `root`, created as needed, every step
// opened without following a symbolic link.
lib::Result<Fd> OpenDirBeneath(const std::string& root, std::string_view rel) {
  Fd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.fd < 0) return lib::Fail(Errno("open " + root));
  std::string walked = root;
  std::size_t start = 0;
  // The bound is <= so that the last segment is handled too; start then becomes size + 1 and ends
  // the loop. An empty rel yields one empty segment, and the root itself is returned.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string seg(rel.substr(start, end - start));
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    // O_NOFOLLOW does not stop "..", so it has to be refused by name.
    if (seg == "..") return lib::Fail(lib::Err("path leaves the project: " + std::string(rel)));
    walked += "/" + seg;
    if (::mkdirat(cur.fd, seg.c_str(), 0755) != 0 && errno != EEXIST) return lib::Fail(Errno("mkdir " + walked));
    // mkdirat reports EEXIST for a link or a file as well, so this open is what decides whether
    // the step is a real directory. Opening relative to cur.fd ties the step to the directory
    // already checked, even if its path is renamed meanwhile.
    int next = ::openat(cur.fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        return lib::Fail(lib::Err("refusing to write through a symbolic link or non-directory: " + walked));
      return lib::Fail(Errno("open " + walked));
    }
    // The move assignment closes the parent, so one directory is open between steps.
    cur = Fd(next);
  }
  return cur;
}

// Both mismatch errors wrap ErrChecksumMismatch, so Download recognises either with Matches while
// the message keeps the two values.
lib::Error SizeMismatch(std::int64_t want, std::int64_t got) {
  return lib::Wrap(fmt::format("size mismatch: expected {}, got {}: {}", want, got, ErrChecksumMismatch().Message()),
                   ErrChecksumMismatch());
}
lib::Error DigestMismatch(const std::string& want, const std::string& got) {
  return lib::Wrap(fmt::format("sha256 mismatch: expected {}, got {}: {}", want, got, ErrChecksumMismatch().Message()),
                   ErrChecksumMismatch());
}

// The final path, made of the destination root, the directories below it and the file name, with
// the number of bytes copied.
struct Placed {
  std::string path;
  std::int64_t bytes = 0;
};

// Copies src into the project (dest_root/dest_rel_dir/rel), hashing while it writes;
// the file appears under its name only once it has passed both checks.
lib::Result<Placed> CopyVerified(const std::string& src, const std::string& dest_root, const std::string& dest_rel_dir,
                                 const std::string& rel, const std::string& want_sha, std::int64_t declared) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return lib::Fail(Errno("open " + src));
  std::string dir_rel = dest_rel_dir;
  std::string name = rel;
  // Directories inside rel join the walked part, leaving a bare name for renameat. With
  // dest_rel_dir "tessarin/vendor/x" and rel "bin/tool", dir_rel becomes "tessarin/vendor/x/bin"
  // and name "tool".
  if (auto slash = rel.rfind('/'); slash != std::string::npos) {
    dir_rel += (dir_rel.empty() ? "" : "/") + rel.substr(0, slash);
    name = rel.substr(slash + 1);
  }
  auto dir = OpenDirBeneath(dest_root, dir_rel);
  if (!dir) return lib::Fail(dir.error());
  std::string tmp = ".tessarin-cp-" + RandomSuffix();
  // The temporary file sits in the destination directory so that the rename stays within one
  // filesystem and replaces the target in one step. It is readable by its owner alone until it is
  // complete.
  Fd out(::openat(dir->fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return lib::Fail(Errno("create " + tmp));
  auto drop = [&] { ::unlinkat(dir->fd, tmp.c_str(), 0); };
  Sha sha;
  std::int64_t total = 0;
  std::string buf(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      drop();
      return lib::Fail(Errno("read " + src));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    sha.Update(chunk);
    if (auto err = WriteAll(out.fd, chunk)) {
      drop();
      return lib::Fail(err);
    }
    total += n;
  }
  if (::fchmod(out.fd, PlacedMode()) != 0 || ::fsync(out.fd) != 0) {
    // The error is built before drop(), since unlinkat may overwrite errno.
    auto err = Errno("write " + tmp);
    drop();
    return lib::Fail(err);
  }
  // Closed by hand because a filesystem may report a failed write only at close. The exchange
  // leaves -1 behind, so the destructor does not close the number again.
  if (::close(std::exchange(out.fd, -1)) != 0) {
    auto err = Errno("close " + tmp);
    drop();
    return lib::Fail(err);
  }
  // A declared size of zero or less means unknown, and the digest alone then decides.
  if (declared > 0 && total != declared) {
    drop();
    return lib::Fail(SizeMismatch(declared, total));
  }
  std::string got = sha.Hex();
  if (!SameDigest(got, want_sha)) {
    drop();
    return lib::Fail(DigestMismatch(want_sha, got));
  }
  // An existing file of that name is replaced; until this call it stays untouched, so a failed
  // copy leaves the earlier version in place.
  if (::renameat(dir->fd, tmp.c_str(), dir->fd, name.c_str()) != 0) {
    auto err = Errno("rename " + tmp);
    drop();
    return lib::Fail(err);
  }
  std::string placed = dest_root;
  if (!dir_rel.empty()) placed += "/" + dir_rel;
  return Placed{placed + "/" + name, total};
}


bool IsNetworkFailure(const lib::Error& err) { return err.Holds<httpc::TransportError>(); }

}  // namespace

// One shared instance that the mismatch errors wrap and Download tests for. From a cached entry it
// means "fetch again"; from a fresh download it ends the attempts.
const lib::Error& ErrChecksumMismatch() {
  static const lib::Error e = lib::Err("checksum mismatch");
  return e;
}
// Returned when the partial file cannot be trusted or continued. FetchOnce removes that file
// first, so the retry asks for the whole artifact.
const lib::Error& errResumeFailed() {
  static const lib::Error e = lib::Err("could not resume the download; starting it over");
  return e;
}
const lib::Error& errDownloadStalled() {
  static const lib::Error e = lib::Err("the download stalled: no data for a minute");
  return e;
}

// Process-wide timings, handed out by mutable reference, so a change affects later downloads
// everywhere. The wait is 1000 * (2n - 1) ms: 1 s after the first failure and 3 s after the
// second, the only two that three attempts can need. The text of errDownloadStalled names a minute
// and does not follow a changed stall value.
DownloadSeams& downloadSeams() {
  static DownloadSeams s{[](int attempt) { return std::chrono::milliseconds(1000 * (2 * attempt - 1)); },
                         std::chrono::milliseconds(60'000)};
  return s;
}

// Ignores letter case and surrounding blanks, because callers pass the checksum as it was written
// while Hex produces lower case.
bool SameDigest(std::string_view a, std::string_view b) {
  return lib::EqualFold(lib::TrimSpace(a), lib::TrimSpace(b));
}

// Normalises a path to a relative one with forward slashes, or returns an empty string when
// nothing usable remains. "a\b/../c" becomes "a/c" and "/x" becomes "x", while "../x" and "a/.."
// give an empty string. Callers must treat empty as a refusal.
std::string DestRelPath(std::string_view p) {
  std::string s(lib::TrimSpace(p));
  if (s.empty()) return {};
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.starts_with("/")) s.erase(0, 1);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string seg = s.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    // ".." cancels the segment before it. With nothing to cancel it is kept, so it ends up at the
    // front of the joined path, where the check below rejects it.
    if (seg == ".." && !out.empty() && out.back() != "..") {
      out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string joined;
  for (const auto& seg : out) joined += (joined.empty() ? "" : "/") + seg;
  if (joined.empty() || joined == "." || joined == ".." || joined.starts_with("../") ||
      joined.find("/../") != std::string::npos || joined.find('\0') != std::string::npos)
    return {};
  return joined;
}

// Accepts https to any host and http only to this machine. Download applies it to the first
// address and FetchOnce to each redirect target, so a redirect cannot downgrade the connection.
lib::Error requireSecureURL(std::string_view url) {
  auto sep = url.find("://");
  if (url.find_first_of(" \t\r\n", 0) != std::string_view::npos || url.find('\0') != std::string_view::npos)
    return lib::Err("invalid download URL: " + lib::Quote(std::string(url)) + ": invalid character in URL");
  std::string scheme = sep == std::string_view::npos ? std::string() : std::string(url.substr(0, sep));
  if (lib::EqualFold(scheme, "https")) return {};
  if (lib::EqualFold(scheme, "http")) {
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string host;
    // An IPv6 literal contains colons, so it is read up to its bracket; cutting at the first ':'
    // would leave "[" of "[::1]:8080".
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else {
      host = std::string(authority.substr(0, authority.find(':')));
    }
    if (host == "localhost" || httpc::IsLoopbackHost(host)) return {};
    return lib::Err(fmt::format("insecure http download URL not allowed (host {}); HTTPS is required", lib::Quote(host)));
  }
  return lib::Err(fmt::format("unsupported download URL scheme {}; HTTPS is required", lib::Quote(scheme)));
}

// Reduces an error response to one line. The content of a <message> element is preferred when it
// is present and not empty; otherwise the whole body is used, cut at 2048 bytes.
std::string summarizeDownloadErrorBody(std::string_view body) {
  auto collapse = [](std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : s) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        space = true;
        continue;
      }
      // A run of blanks is written only when another character follows, which drops blanks at both
      // ends.
      if (space && !out.empty()) out += ' ';
      space = false;
      out += c;
    }
    return out;
  };
  // The text goes into an error the person sees: a signed URL's parameters or a token
  // it quotes are scrubbed, and no control character reaches the terminal.
  auto clean = [&](std::string_view s) { return ui::Printable(ui::ScrubSecrets(collapse(s))); };
  std::string_view t = lib::TrimSpace(body);
  if (t.empty()) return {};
  std::string lower = lib::AsciiLower(t);
  // The search runs on the lower-cased copy and the text is cut from the original. ASCII folding
  // keeps the length, so positions agree; 9 is the length of "<message>".
  if (auto open = lower.find("<message>"); open != std::string::npos) {
    if (auto close = lower.find("</message>", open + 9); close != std::string::npos) {
      std::string_view inner = lib::TrimSpace(t.substr(open + 9, close - open - 9));
      if (!inner.empty()) return clean(inner);
    }
  }
  std::string s(t);
  for (std::size_t i = 0; (i = s.find("\r\n", i)) != std::string::npos;) s.replace(i, 2, "\n");
  s = clean(s);
  if (s.size() > 2048) {
    std::size_t cut = 2048;  // never inside a character
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut) + "…";
  }
  return s;
}

lib::Result<std::function<void()>> lockFile(std::stop_token stop, const std::string& path) {
  return lib::LockExclusive(stop, path);
}


namespace {

// One attempt: resumes a partial file with Range when it can, streams the body into the
// partial file and the digest at once, and checks size and digest at the end.
lib::Error FetchOnce(std::stop_token stop, const std::string& part, const std::string& want, const Artifact& a,
                     const ProgressFunc& progress) {
  std::int64_t offset = 0;
  struct stat st {};
  // A partial file that already has the declared size or more is not resumed; the offset stays 0
  // and a 200 answer overwrites it. lstat keeps a link from being measured as if it were the file.
  if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      (a.SizeBytes <= 0 || st.st_size < a.SizeBytes))
    offset = st.st_size;

  std::string url = a.Download.URL;
  // One pass per address. Digest, counters and stall clock start afresh on each hop, while offset
  // carries over so that the Range header also reaches the redirect target.
  for (int hops = 0;; ++hops) {
    Sha sha;
    Fd file;
    std::int64_t copied = 0;
    std::int64_t limit = 0;
    std::int64_t content_length = -1;
    lib::Error sink_err;
    bool overflow = false;
    bool resume_bad = false;
    std::atomic<bool> stalled{false};
    auto last_data = std::chrono::steady_clock::now();
    std::mutex time_mu;
    std::int64_t used_offset = offset;

    httpc::Request req;
    req.url = url;
    req.timeout = std::chrono::milliseconds(0);
    req.connect_timeout = std::chrono::seconds(30);
    req.http1_only = true;
    req.share_connections = true;
    req.stop = stop;
    req.max_body = kMaxErrorBody;
    req.truncate_body = true;
    if (offset > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    // Decides from the status whether the body goes into the partial file. For a status other than
    // 200 or a matching 206 nothing is opened, so a redirect or a server error leaves the partial
    // file as it was.
    req.on_head = [&](int status, const httpc::HeaderList& headers) {
      for (const auto& [k, v] : headers) {
        if (lib::EqualFold(k, "Content-Length")) content_length = std::atoll(v.c_str());
      }
      if (status == 206 && offset > 0) {
        std::string cr;
        for (const auto& [k, v] : headers)
          if (lib::EqualFold(k, "Content-Range")) cr = v;
        // The server must continue exactly where the file ends: for offset 40 the header has to
        // start with "bytes 40-". The dash keeps "bytes 400-" from passing. Appending any other
        // range would corrupt the file.
        if (!cr.starts_with(fmt::format("bytes {}-", offset))) {
          resume_bad = true;
          return false;
        }
      } else if (status == 200) {
        // A 200 means the server ignored Range and sends the whole body, so the file is truncated
        // and counting restarts at zero.
        used_offset = 0;
      } else {
        return false;
      }
      // Open the partial file and rebuild the digest of what it already holds.
      if (used_offset > 0) {
        int fd = ::open(part.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
          sink_err = lib::Wrap("failed to reopen partial download: " + Errno("open " + part).Message(), Errno("open"));
          return false;
        }
        file = Fd(fd);
        std::string buf(1 << 16, '\0');
        std::int64_t left = used_offset;
        while (left > 0) {
          ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
          // The file is shorter than it was when measured, or unreadable. The digest cannot be
          // rebuilt, so the download starts over.
          if (n <= 0) {
            resume_bad = true;
            return false;
          }
          sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
          left -= n;
        }
        // New bytes must land exactly where the rebuilt digest ends, or file and digest would
        // disagree.
        if (::ftruncate(fd, used_offset) != 0 || ::lseek(fd, used_offset, SEEK_SET) < 0) {
          sink_err = lib::Wrap("failed to trim partial download: " + Errno("truncate").Message(), Errno("truncate"));
          return false;
        }
      } else {
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
          sink_err = lib::Wrap("failed to create file: " + Errno("open " + part).Message(), Errno("open"));
          return false;
        }
        (void)::fchmod(fd, 0644);
        file = Fd(fd);
      }
      // One byte beyond the declared size is let through so that an oversized body shows up as a
      // mismatch. With 100 declared and 40 on disk the limit is 61, so the total can reach 101 and
      // fails the check below.
      limit = a.SizeBytes > 0 ? a.SizeBytes - used_offset + 1 : kMaxUndeclared - used_offset;
      return true;
    };
    req.body_sink = [&](std::string_view chunk) {
      {
        std::lock_guard lock(time_mu);
        last_data = std::chrono::steady_clock::now();
      }
      bool cut = false;
      if (copied + static_cast<std::int64_t>(chunk.size()) > limit) {
        chunk = chunk.substr(0, static_cast<std::size_t>(limit - copied));
        cut = true;
      }
      sha.Update(chunk);
      if (auto err = WriteAll(file.fd, chunk)) {
        sink_err = lib::Wrap("failed to write: " + err.Message(), err);
        return false;
      }
      copied += static_cast<std::int64_t>(chunk.size());
      if (progress) {
        // Content-Length covers only what this response sends, so the resumed part is added:
        // offset 40 with a length of 60 reports 100.
        std::int64_t total = a.SizeBytes > 0 ? a.SizeBytes : (content_length >= 0 ? used_offset + content_length : a.SizeBytes);
        progress(used_offset + copied, total);
      }
      if (cut) {
        overflow = true;
        return false;
      }
      return true;
    };
    auto stall = downloadSeams().stall;
    // The clock starts before the request and only body chunks reset it. A slow transfer may
    // therefore run for as long as it keeps delivering data.
    req.keep_going = [&] {
      std::lock_guard lock(time_mu);
      if (std::chrono::steady_clock::now() - last_data > stall) {
        stalled = true;
        return false;
      }
      return true;
    };

    auto r = httpc::Transport()(req);
    // The flags are tested before r, because a callback that stops the transfer may also surface
    // as a general transport error. The recorded cause is more exact, and the retry choice depends
    // on it.
    if (stalled) return errDownloadStalled();
    if (sink_err) return sink_err;
    if (resume_bad) {
      ::unlink(part.c_str());
      return errResumeFailed();
    }
    // After an overflow the transfer was cut on purpose, so an error in r is passed over and the
    // size check below reports the real problem.
    if (!r && !overflow) {
      if (r.error().Matches(lib::Cancelled())) return r.error();
      return lib::Wrap("download failed: " + r.error().Message(), r.error());
    }
    int status = r ? r->status : 200;
    // Redirects are followed here, not by the transport, so that each target can be checked. Ten
    // are followed; the eleventh is an error.
    if (r && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
      std::string loc(r->Header("Location"));
      if (loc.empty() || hops >= 10)
        return DownloadStatusError(status, fmt::format("{} {}", status, loc.empty() ? "redirect without Location" : "too many redirects"));
      // A redirect is held to the same rule as the first address.
      url = httpc::ResolveLocation(url, loc);
      if (auto err = requireSecureURL(url)) return lib::Wrap(fmt::format("artifact {}: redirect: {}", a.ID, err.Message()), err);
      continue;
    }
    // The requested range does not exist on the server, so the partial file does not match what is
    // served now.
    if (r && status == 416) {
      ::unlink(part.c_str());
      return errResumeFailed();
    }
    if (r && !(status == 200 || (status == 206 && offset > 0))) {
      std::string summary = summarizeDownloadErrorBody(r->body);
      // The status as the server sent it: its code and its own reason phrase, if any.
      std::string msg = r->reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, r->reason);
      if (!summary.empty()) msg += ": " + summary;
      return DownloadStatusError(status, msg);
    }
    if (file.fd >= 0 && ::close(std::exchange(file.fd, -1)) != 0) {
      auto err = Errno("close " + part);
      return lib::Wrap("failed to write: " + err.Message(), err);
    }
    std::int64_t total = used_offset + copied;
    lib::Error bad;
    if (a.SizeBytes > 0 && total != a.SizeBytes) bad = SizeMismatch(a.SizeBytes, total);
    else if (a.SizeBytes <= 0 && total >= kMaxUndeclared)
      bad = lib::Wrap(fmt::format("download exceeds max artifact size ({} bytes): {}", kMaxUndeclared,
                                  ErrChecksumMismatch().Message()),
                      ErrChecksumMismatch());
    else if (std::string got = sha.Hex(); !SameDigest(got, want)) bad = DigestMismatch(want, got);
    // After a resume the fault may lie in the old bytes, so errResumeFailed earns a retry from
    // zero. When all bytes came from this response, the mismatch is returned as it is and Download
    // does not retry.
    if (bad) {
      ::unlink(part.c_str());
      return used_offset > 0 ? errResumeFailed() : bad;
    }
    return {};
  }
}

}  // namespace

// An empty cache_dir selects the directory under the user's home, or a path relative to the
// working directory when no home is known.
Downloader::Downloader(std::string cache_dir) : cache_dir_(std::move(cache_dir)) {
  if (cache_dir_.empty()) {
    auto home = config::HomeDir();
    cache_dir_ = home && !home->empty() ? *home + "/.tessarin/cache" : ".tessarin/cache";
  }
}

// mu_ guards only the map lookup, so waiting for one entry does not hold up others. The shared
// pointer lets the caller keep the mutex after mu_ is released.
std::shared_ptr<std::mutex> Downloader::lockCacheKey(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& m = locks_[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Looks an entry up without hashing it or taking a lock: a returned path means a regular file is
// there, not that its content was checked. The sha256 text must be spelled as in the artifact,
// letter case included, because Download builds the name from the unmodified text.
std::string Downloader::CachedPath(const std::string& artifact_path, const std::string& sha256) const {
  std::string rel = DestRelPath(artifact_path);
  if (rel.empty() || sha256.empty() || sha256.find_first_of("/\\") != std::string::npos) return {};
  std::string base = rel.substr(rel.rfind('/') + 1);
  std::string p = cache_dir_ + "/" + sha256 + "-" + base;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return p;
}

lib::Result<DownloadResult> Downloader::Download(std::stop_token stop, const std::string& dest_dir, const Artifact& a,
                                                 const ProgressFunc& progress) {
  if (a.Download.URL.empty()) return lib::Fail(lib::Err(fmt::format("artifact {} has no download URL", a.ID)));
  if (auto err = requireSecureURL(a.Download.URL))
    return lib::Fail(lib::Wrap(fmt::format("artifact {}: {}", a.ID, err.Message()), err));
  std::string want = lib::AsciiLower(lib::TrimSpace(a.SHA256));
  // The digest is the only check on content, so an artifact without one is refused before anything
  // touches the disk or the network.
  if (want.empty() || want == "none")
    return lib::Fail(lib::Err(fmt::format("artifact {} has no sha256 checksum; refusing to install unverified bytes", a.ID)));
  std::string rel = DestRelPath(a.Path);
  if (rel.empty()) return lib::Fail(lib::Err(fmt::format("artifact {} has empty path", a.ID)));
  // The raw text becomes part of a file name, where a separator could lead out of the cache
  // directory.
  if (a.SHA256.find_first_of("/\\") != std::string::npos || a.SHA256.find('\0') != std::string::npos)
    return lib::Fail(lib::Err(fmt::format("artifact {} has an invalid sha256 text {}", a.ID, lib::Quote(a.SHA256))));

  std::string base = rel.substr(rel.rfind('/') + 1);
  std::string entry_name = a.SHA256 + "-" + base;
  std::string entry = cache_dir_ + "/" + entry_name;
  if (auto err = MkdirAll(cache_dir_)) return lib::Fail(lib::Wrap("failed to create cache dir: " + err.Message(), err));

  // dest_dir is split into the directory the caller trusts and the part below it that
  // is walked without following links: for "<project>/tessarin/vendor/..." the project
  // is the trusted root, so a link planted at tessarin/ or below fails the copy.
  std::string root = dest_dir, below;
  if (auto at = dest_dir.find("/tessarin/vendor"); at != std::string::npos) {
    root = dest_dir.substr(0, at);
    below = dest_dir.substr(at + 1);
  }

  // The mutex is taken before the lock file, and Release, declared later, is destroyed first. The
  // file lock is thus given up while the mutex is still held, on every return path.
  auto mem = lockCacheKey(entry_name);
  std::lock_guard mem_lock(*mem);
  auto unlock = lockFile(stop, entry + ".lock");
  if (!unlock) {
    if (stop.stop_requested()) return lib::Fail(lib::Cancelled());
    return lib::Fail(lib::Wrap("failed to lock cache entry: " + unlock.error().Message(), unlock.error()));
  }
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{*unlock};

  auto result = [&](const Placed& p) { return DownloadResult{p.path, want, p.bytes}; };

  struct stat st {};
  // The size test is a cheap filter; CopyVerified still hashes the entry. A mismatch falls through
  // to a new download that replaces the entry, while other failures, such as an unwritable
  // project, are returned because downloading would not cure them.
  if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (a.SizeBytes <= 0 || st.st_size == a.SizeBytes)) {
    auto placed = CopyVerified(entry, root, below, rel, want, a.SizeBytes);
    if (placed) return result(*placed);
    if (!placed.error().Matches(ErrChecksumMismatch()))
      return lib::Fail(lib::Wrap("failed to copy from cache: " + placed.error().Message(), placed.error()));
  }

  std::string part = entry + ".part";
  lib::Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      auto wait = downloadSeams().retry_wait(attempt - 1);
      auto until = std::chrono::steady_clock::now() + wait;
      // Sleeps in slices of at most 20 ms so that a stop request is noticed quickly during the
      // wait.
      while (std::chrono::steady_clock::now() < until) {
        if (stop.stop_requested()) return lib::Fail(lib::Cancelled());
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(20),
                                                                       until - std::chrono::steady_clock::now()));
      }
    }
    last = FetchOnce(stop, part, want, a, progress);
    if (!last) break;
    bool retry = false;
    // A stop request overrides everything else. Stalls, failed resumes, statuses from 500 up and
    // transport errors are tried again; a 404, a checksum mismatch or a local write error would
    // likely repeat and ends the loop.
    if (stop.stop_requested()) retry = false;
    else if (last.Matches(errDownloadStalled()) || last.Matches(errResumeFailed())) retry = true;
    else if (auto s = last.As<DownloadStatusError>()) retry = s->Code >= 500;
    else if (last.Matches(ErrChecksumMismatch())) retry = false;
    else if (IsNetworkFailure(last)) retry = true;
    if (!retry) break;
  }
  if (last) return lib::Fail(last);
  // FetchOnce has checked size and digest by now, so a file gets the entry name only after
  // passing.
  if (::rename(part.c_str(), entry.c_str()) != 0) {
    auto err = Errno("rename " + part);
    return lib::Fail(lib::Wrap("failed to publish download: " + err.Message(), err));
  }
  auto placed = CopyVerified(entry, root, below, rel, want, a.SizeBytes);
  if (!placed) {
    // An entry that fails its second check is removed so that the next run does not find it. After
    // other errors it stays, and a repeated call can install it without a download.
    if (placed.error().Matches(ErrChecksumMismatch())) ::unlink(entry.c_str());
    return lib::Fail(lib::Wrap("failed to install download: " + placed.error().Message(), placed.error()));
  }
  return result(*placed);
}

}  // namespace registry
