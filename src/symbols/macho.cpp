// Mach-O symbol tables: a universal ("fat") file is a big-endian table of images, each a
// thin Mach-O of its own; a thin image's LC_SYMTAB load command locates the nlist
// entries and their string table.
#include <fmt/format.h>

#include "symbols/source.h"

namespace symbols::detail {

namespace {

constexpr std::uint32_t kLCSymtab = 0x2;
constexpr unsigned kNStab = 0xe0;
constexpr unsigned kNExt = 0x01;
constexpr unsigned kNTypeMask = 0x0e;
constexpr unsigned kNSect = 0x0e;
// More architectures than any universal file carries; a header claiming more is damaged.
constexpr std::uint32_t kMaxFatArchs = 64;
// Symbol entries read from one file, over all of its images. A real library has tens of
// thousands; the bound keeps a universal file of many images, each claiming a table of
// millions, from costing minutes.
constexpr std::uint64_t kMaxSymbolEntries = std::uint64_t{1} << 22;

lib::Error BadMachO(std::string what) { return lib::Err("not a readable Mach-O file: " + what); }

// The file's images claim more entries than one file may have read.
const lib::Error& ErrTooManyEntries() {
  static const lib::Error e = lib::Err(fmt::format("more than {} symbol entries", kMaxSymbolEntries));
  return e;
}

// The symbols of one thin image, from its first LC_SYMTAB (as the linker and the loader
// take it): a file that repeats the command over the same table is read once, not once
// per command. `budget` is the entries the file may still have read.
lib::Error SymbolsOf(const Source& src, Names& out, std::uint64_t& budget) {
  std::string magic;
  if (src.ReadAt(0, 4, magic)) return BadMachO("too short");
  bool big = false, is64 = false;
  if (magic == "\xfe\xed\xfa\xce") big = true;
  else if (magic == "\xfe\xed\xfa\xcf") big = is64 = true;
  else if (magic == "\xce\xfa\xed\xfe") big = false;
  else if (magic == "\xcf\xfa\xed\xfe") is64 = true;
  else return BadMachO("bad magic");
  const std::uint64_t header = is64 ? 32 : 28;
  std::string h;
  if (src.ReadAt(0, header, h)) return BadMachO("short header");
  std::uint32_t ncmds = U32(h, 16, big), sizeofcmds = U32(h, 20, big);
  std::string cmds;
  if (src.ReadAt(header, sizeofcmds, cmds)) return BadMachO("load commands outside the file");
  if (ncmds > sizeofcmds / 8) return BadMachO(fmt::format("{} load commands in {} bytes", ncmds, sizeofcmds));
  std::size_t off = 0;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    if (cmds.size() - off < 8) return BadMachO("load command outside its table");
    std::uint32_t cmd = U32(cmds, off, big), size = U32(cmds, off + 4, big);
    if (size < 8 || size > cmds.size() - off) return BadMachO(fmt::format("load command of {} bytes", size));
    if (cmd == kLCSymtab) {
      if (size < 24) return BadMachO("short symbol table command");
      std::uint32_t symoff = U32(cmds, off + 8, big), nsyms = U32(cmds, off + 12, big);
      std::uint32_t stroff = U32(cmds, off + 16, big), strsize = U32(cmds, off + 20, big);
      const std::uint64_t entry = is64 ? 16 : 12;
      if (nsyms > budget) return lib::WrapWith("not a readable Mach-O file", ErrTooManyEntries());
      budget -= nsyms;
      std::string syms, strs;
      if (src.ReadAt(symoff, std::uint64_t{nsyms} * entry, syms)) return BadMachO("symbol table outside the file");
      if (src.ReadAt(stroff, strsize, strs)) return BadMachO("string table outside the file");
      for (std::size_t s = 0; s < syms.size(); s += entry) {
        std::uint32_t strx = U32(syms, s, big);
        unsigned type = static_cast<unsigned char>(syms[s + 4]);
        if ((type & kNStab) != 0 || (type & kNExt) == 0 || (type & kNTypeMask) != kNSect) continue;
        auto name = NameAt(strs, strx);
        if (!name) return BadMachO(name.error().Message());
        std::string_view n = *name;
        if (n.starts_with('_')) n.remove_prefix(1);
        if (!n.empty()) out.emplace(n);
      }
      return {};
    }
    off += size;
  }
  return {};
}

// Every image of a universal file; an error when the file is not one.
lib::Error FatSymbolsOf(const Source& src, Names& out) {
  std::string h;
  if (src.ReadAt(0, 8, h)) return BadMachO("too short");
  bool fat64 = false;
  if (h.compare(0, 4, "\xca\xfe\xba\xbf") == 0) fat64 = true;
  else if (h.compare(0, 4, "\xca\xfe\xba\xbe") != 0) return BadMachO("not a universal file");
  std::uint32_t n = U32(h, 4, true);
  if (n == 0 || n > kMaxFatArchs) return BadMachO(fmt::format("{} architectures", n));
  const std::uint64_t entry = fat64 ? 32 : 20;
  std::string archs;
  if (src.ReadAt(8, n * entry, archs)) return BadMachO("architecture table outside the file");
  Names names;
  std::uint64_t budget = kMaxSymbolEntries;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::size_t at = static_cast<std::size_t>(i * entry);
    std::uint64_t off = fat64 ? U64(archs, at + 8, true) : U32(archs, at + 8, true);
    std::uint64_t size = fat64 ? U64(archs, at + 16, true) : U32(archs, at + 12, true);
    if (!src.Holds(off, size)) return BadMachO(fmt::format("architecture {} lies outside the file", i));
    SubSource image(src, off, size);
    if (auto err = SymbolsOf(image, names, budget)) return err;
  }
  out.merge(names);
  return {};
}

}  // namespace

lib::Result<Names> MachOExports(const Source& src) {
  Names out;
  lib::Error fat = FatSymbolsOf(src, out);
  if (!fat) return out;
  // A universal file over the entry bound says so; any other unreadable universal file
  // may still be a single image.
  if (fat.Matches(ErrTooManyEntries())) return lib::Fail(fat);
  std::uint64_t budget = kMaxSymbolEntries;
  if (auto err = SymbolsOf(src, out, budget)) return lib::Fail(err);
  return out;
}

}  // namespace symbols::detail
