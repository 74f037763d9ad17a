// Hand-made Protocol Buffers messages for the OTLP tests, written and read at the wire
// level so that a test can put in what no generated class would (unknown fields, a
// one-of with two members, cut-off data) and see exactly which fields come out.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace otlptest {

inline std::string Varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
inline std::string VarintField(int field, std::uint64_t v) { return Varint(static_cast<std::uint64_t>(field) << 3) + Varint(v); }
inline std::string Fixed64Field(int field, std::uint64_t v) {
  std::string out = Varint((static_cast<std::uint64_t>(field) << 3) | 1);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
inline std::string Fixed32Field(int field, std::uint32_t v) {
  std::string out = Varint((static_cast<std::uint64_t>(field) << 3) | 5);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
inline std::string LenField(int field, std::string_view bytes) {
  return Varint((static_cast<std::uint64_t>(field) << 3) | 2) + Varint(bytes.size()) + std::string(bytes);
}

// KeyValue with a string, an int or an array value.
inline std::string StrAttr(std::string_view key, std::string_view value) {
  return LenField(1, key) + LenField(2, LenField(1, value));
}
inline std::string IntAttr(std::string_view key, std::uint64_t value) {
  return LenField(1, key) + LenField(2, VarintField(3, value));
}
inline std::string ArrayAttr(std::string_view key, std::string_view element) {
  return LenField(1, key) + LenField(2, LenField(5, LenField(1, LenField(1, element))));
}

struct Field {
  int number = 0;
  int wire = 0;
  std::uint64_t value = 0;  // varint and fixed
  std::string bytes;        // length-delimited
};

// The fields of one message in wire order; empty on malformed data.
inline std::vector<Field> Fields(std::string_view data) {
  std::vector<Field> out;
  std::size_t i = 0;
  auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && i < data.size(); shift += 7) {
      auto b = static_cast<unsigned char>(data[i++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (i < data.size()) {
    std::uint64_t tag = 0;
    if (!varint(tag)) return {};
    Field f;
    f.number = static_cast<int>(tag >> 3);
    f.wire = static_cast<int>(tag & 7);
    if (f.wire == 0) {
      if (!varint(f.value)) return {};
    } else if (f.wire == 1 || f.wire == 5) {
      std::size_t n = f.wire == 1 ? 8 : 4;
      if (i + n > data.size()) return {};
      for (std::size_t k = 0; k < n; ++k) f.value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
      i += n;
    } else if (f.wire == 2) {
      std::uint64_t n = 0;
      if (!varint(n) || n > data.size() - i) return {};
      f.bytes = std::string(data.substr(i, n));
      i += n;
    } else {
      return {};
    }
    out.push_back(std::move(f));
  }
  return out;
}

inline std::vector<Field> Numbered(std::string_view data, int number) {
  std::vector<Field> out;
  for (auto& f : Fields(data))
    if (f.number == number) out.push_back(f);
  return out;
}

// The keys of a repeated KeyValue field of a message.
inline std::vector<std::string> AttrKeys(std::string_view message, int number) {
  std::vector<std::string> keys;
  for (auto& kv : Numbered(message, number)) {
    auto k = Numbered(kv.bytes, 1);
    keys.push_back(k.empty() ? std::string() : k[0].bytes);
  }
  return keys;
}

inline std::string Gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The whole of a gzip stream, or "" when it does not inflate.
inline std::string Inflate(std::string_view data) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace otlptest
