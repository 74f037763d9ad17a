// The dynamic symbol table of an ELF file: the section headers locate .dynsym, whose
// link names its string table. Both classes and both byte orders are read, so that a
// library built for any device reads the same on this machine.
#include <fmt/format.h>

#include "symbols/source.h"

namespace symbols::detail {

namespace {

constexpr std::uint32_t kSHTDynsym = 11;
constexpr std::uint16_t kSHNUndef = 0;
constexpr unsigned kSTTFunc = 2;
constexpr unsigned kSTBGlobal = 1;
constexpr unsigned kSTBWeak = 2;

struct Layout {
  bool is64 = false;
  bool big = false;
  std::size_t header = 0;   // the file header's size
  std::size_t shdr = 0;     // minimum section header size
  std::size_t sym = 0;      // symbol entry size
};

struct SectionHeader {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
};

SectionHeader ReadSection(std::string_view b, const Layout& l) {
  SectionHeader s;
  s.type = U32(b, 4, l.big);
  if (l.is64) {
    s.offset = U64(b, 24, l.big);
    s.size = U64(b, 32, l.big);
    s.link = U32(b, 40, l.big);
  } else {
    s.offset = U32(b, 16, l.big);
    s.size = U32(b, 20, l.big);
    s.link = U32(b, 24, l.big);
  }
  return s;
}

lib::Error Bad(std::string what) { return lib::Err("not a readable ELF file: " + what); }

}  // namespace

lib::Result<Names> ELFExports(const Source& src) {
  std::string ident;
  if (src.ReadAt(0, 16, ident) || ident.compare(0, 4, "\x7f" "ELF") != 0) return lib::Fail(Bad("bad magic"));
  Layout l;
  switch (ident[4]) {
    case 1: l = {false, false, 52, 40, 16}; break;
    case 2: l = {true, false, 64, 64, 24}; break;
    default: return lib::Fail(Bad("unknown class"));
  }
  switch (ident[5]) {
    case 1: l.big = false; break;
    case 2: l.big = true; break;
    default: return lib::Fail(Bad("unknown byte order"));
  }
  std::string h;
  if (auto err = src.ReadAt(0, l.header, h)) return lib::Fail(Bad("short header"));
  std::uint64_t shoff = l.is64 ? U64(h, 40, l.big) : U32(h, 32, l.big);
  std::uint16_t shentsize = U16(h, l.is64 ? 58 : 46, l.big);
  std::uint64_t shnum = U16(h, l.is64 ? 60 : 48, l.big);
  if (shoff == 0) return Names{};  // no section headers, so no dynamic symbol table either
  if (shentsize < l.shdr) return lib::Fail(Bad(fmt::format("section header size {}", shentsize)));
  if (shnum == 0) {
    // Extended numbering: the count sits in the size field of section 0.
    std::string first;
    if (src.ReadAt(shoff, shentsize, first)) return lib::Fail(Bad("section headers outside the file"));
    shnum = ReadSection(first, l).size;
    if (shnum == 0) return Names{};
  }
  if (shnum > src.Size() / shentsize) return lib::Fail(Bad(fmt::format("{} section headers", shnum)));
  std::string table;
  if (src.ReadAt(shoff, shnum * shentsize, table)) return lib::Fail(Bad("section headers outside the file"));
  auto section = [&](std::uint64_t i) {
    return ReadSection(std::string_view(table).substr(static_cast<std::size_t>(i * shentsize), shentsize), l);
  };

  for (std::uint64_t i = 0; i < shnum; ++i) {
    SectionHeader dynsym = section(i);
    if (dynsym.type != kSHTDynsym) continue;
    if (dynsym.link >= shnum) return lib::Fail(Bad("symbol table links to no section"));
    SectionHeader strtab = section(dynsym.link);
    if (dynsym.size % l.sym != 0) return lib::Fail(Bad("symbol table size is not a multiple of its entry"));
    std::string syms, strs;
    if (src.ReadAt(dynsym.offset, dynsym.size, syms)) return lib::Fail(Bad("symbol table outside the file"));
    if (src.ReadAt(strtab.offset, strtab.size, strs)) return lib::Fail(Bad("string table outside the file"));
    Names out;
    // Entry 0 is the reserved null symbol.
    for (std::size_t off = l.sym; off + l.sym <= syms.size(); off += l.sym) {
      std::uint32_t name = U32(syms, off, l.big);
      unsigned char info = static_cast<unsigned char>(syms[off + (l.is64 ? 4 : 12)]);
      std::uint16_t shndx = U16(syms, off + (l.is64 ? 6 : 14), l.big);
      unsigned type = info & 0x0f, bind = info >> 4;
      if (shndx == kSHNUndef || type != kSTTFunc || (bind != kSTBGlobal && bind != kSTBWeak)) continue;
      auto n = NameAt(strs, name);
      if (!n) return lib::Fail(Bad(n.error().Message()));
      if (!n->empty()) out.emplace(*n);
    }
    return out;
  }
  return Names{};
}

}  // namespace symbols::detail
