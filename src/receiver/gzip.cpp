/*
 * Unpacks gzip bytes held in memory into a string of at most `limit` bytes. Inflater owns the zlib
 * stream for one Gunzip call, which grows the output in steps of up to 64 KiB and joins the
 * members of a multi-member input. The gz_header record shows whether a failure came before a
 * member's header was complete, which decides the error text.
 */
#include "receiver/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace receiver {

namespace {

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& zs() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// Serves empty input and faults in the first member's header; later data faults carry no such
// prefix.
lib::Error HeaderError(std::string reason) { return lib::Err("failed to decompress gzip: " + std::move(reason)); }

std::string ZReason(const z_stream& zs, int rc) {
  if (zs.msg) return zs.msg;
  if (rc == Z_MEM_ERROR) return "out of memory";
  return "corrupt input";
}

}  // namespace

lib::Result<std::string> Gunzip(std::string_view in, std::size_t limit) {
  if (in.empty()) return lib::Fail(HeaderError("EOF"));
  Inflater inf;
  if (!inf.ok()) return lib::Fail(lib::Err("failed to decompress gzip: cannot start the decompressor"));
  z_stream& zs = inf.zs();
  gz_header header{};
  inflateGetHeader(&zs, &header);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 1u << 30));
  std::string out;
  bool first_member = true;
  constexpr std::size_t kChunk = 64 * 1024;
  // A result of exactly `limit` bytes may be cut short, as the loop ends there without reading on.
  while (out.size() < limit) {
    std::size_t before = out.size();
    std::size_t room = std::min(kChunk, limit - before);
    out.resize(before + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Trims to what inflate wrote: 100 bytes into a 65536-byte chunk leave before + 100.
    out.resize(before + (room - zs.avail_out));
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      // Another member follows.
      first_member = false;
      if (inflateReset(&zs) != Z_OK) return lib::Fail(lib::Err("corrupt input"));
      // Cleared and registered again for the new member, since `done` would otherwise still be 1
      // from the last one.
      header = gz_header{};
      inflateGetHeader(&zs, &header);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_in == 0) {
        // The input ended inside a member.
        if (first_member && header.done != 1) return lib::Fail(HeaderError("unexpected EOF"));
        return lib::Fail(lib::Err("unexpected EOF"));
      }
      continue;
    }
    std::string reason = ZReason(zs, rc);
    if (header.done != 1) {
      if (first_member) return lib::Fail(HeaderError("invalid header"));
      return lib::Fail(lib::Err("invalid header"));
    }
    return lib::Fail(lib::Err(reason));
  }
  return out;
}

}  // namespace receiver
