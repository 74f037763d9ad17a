// Release archives built in memory for the self-update tests (test code only).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace update::testing {

// One member for either builder. Zip ignores type and marks a directory by a trailing slash in the
// name, while TarGz writes type as given and cuts names at 100 bytes.
struct ArchiveEntry {
  std::string name;
  std::string data;
  char type = '0';  // tar type flag; '5' for a directory
};

// A ustar archive of the entries, gzip-compressed.
inline std::string TarGz(const std::vector<ArchiveEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    char h[512] = {};
    std::memcpy(h, e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", 0755);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Sizes are octal text: 10 bytes become "00000000012".
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(e.data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = e.type;
    // The literal is split because "\000" would be read as a single octal escape and lose the
    // version digits.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The checksum counts its own field as blanks, so this must follow every other field.
    // Afterwards six digits and a NUL overwrite seven of the eight blanks.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    tar += e.data;
    // Pads data to whole 512-byte blocks: 10 bytes get 502 zeros. The outer remainder keeps 0 or
    // 512 bytes from gaining an extra block.
    tar.append((512 - e.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  tar.append(1024, '\0');
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Large enough for a single deflate call to finish; total_out then trims the excess.
  std::string out(deflateBound(&z, tar.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(tar.data());
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A zip archive of the entries, each deflated unless stored is set.
inline std::string Zip(const std::vector<ArchiveEntry>& entries, bool stored = false) {
  // Zip integers are little-endian: 0x04034b50 goes out as 50 4b 03 04.
  auto u16 = [](std::string& s, std::uint32_t v) { s += char(v & 0xff), s += char((v >> 8) & 0xff); };
  auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xffff), u16(s, v >> 16); };
  std::string out, cd;
  for (const auto& e : entries) {
    std::string data = e.data;
    std::uint32_t method = 0;
    // Empty entries, directories among them, stay stored with method 0.
    if (!stored && !e.data.empty()) {
      z_stream z{};
      // Negative window bits give raw deflate without a zlib header, as zip method 8 requires.
      deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      data.assign(deflateBound(&z, e.data.size()) + 64, '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
      z.avail_in = static_cast<uInt>(e.data.size());
      z.next_out = reinterpret_cast<Bytef*>(data.data());
      z.avail_out = static_cast<uInt>(data.size());
      deflate(&z, Z_FINISH);
      data.resize(z.total_out);
      deflateEnd(&z);
      method = 8;
    }
    // Taken over the uncompressed bytes, whichever method is used.
    auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Must be read before the local header is appended, since the central directory points to that
    // header's start.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50), u16(out, 20), u16(out, 0), u16(out, method), u32(out, 0), u32(out, crc);
    u32(out, static_cast<std::uint32_t>(data.size())), u32(out, static_cast<std::uint32_t>(e.data.size()));
    u16(out, static_cast<std::uint32_t>(e.name.size())), u16(out, 0);
    out += e.name + data;
    // Repeats the local header's facts in a separate buffer, because the directory follows all
    // entries.
    u32(cd, 0x02014b50), u16(cd, 20), u16(cd, 20), u16(cd, 0), u16(cd, method), u32(cd, 0), u32(cd, crc);
    u32(cd, static_cast<std::uint32_t>(data.size())), u32(cd, static_cast<std::uint32_t>(e.data.size()));
    u16(cd, static_cast<std::uint32_t>(e.name.size())), u16(cd, 0), u16(cd, 0), u16(cd, 0), u16(cd, 0), u32(cd, 0);
    u32(cd, offset);
    cd += e.name;
  }
  // The end record needs the directory's start, so it is noted before cd is appended.
  std::uint32_t cd_at = static_cast<std::uint32_t>(out.size());
  out += cd;
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size())), u32(out, static_cast<std::uint32_t>(cd.size())), u32(out, cd_at), u16(out, 0);
  return out;
}

}  // namespace update::testing
