// Test fixtures of native libraries (test code only): real ELF shared objects built
// with the system's gcc, the system's nm as the oracle of what they export, and a small
// generator of Mach-O images, which this machine's tool chain cannot link.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace symbols::testing {

// Runs a shell command; its standard output, and whether it exited 0.
inline std::pair<std::string, bool> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", false};
  char buf[4096];
  std::size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {out, st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0};
}

// Compiles C source into dir/name with gcc; extra goes to the command line as it is
// (for instance "-shared -fPIC" or "-c"). The path, or "" when gcc failed.
inline std::string BuildC(const std::filesystem::path& dir, const std::string& name, const std::string& source,
                          const std::string& extra = "-shared -fPIC") {
  auto src = dir / (name + ".c");
  std::ofstream(src) << source;
  auto out = dir / name;
  auto [text, ok] = Shell("gcc " + extra + " -o '" + out.string() + "' '" + src.string() + "' 2>&1");
  return ok ? out.string() : "";
}

// What `nm -D --defined-only` lists as text symbols (T, W), without version suffixes.
inline std::set<std::string> NmDefinedFunctions(const std::string& path) {
  auto [out, ok] = Shell("nm -D --defined-only '" + path + "'");
  std::set<std::string> names;
  if (!ok) return names;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    // "0000000000001109 T name@@VER"
    auto a = line.find(' ');
    if (a == std::string::npos || a + 3 > line.size()) continue;
    char type = line[a + 1];
    if (type != 'T' && type != 'W') continue;
    std::string name = line.substr(a + 3);
    if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
    names.insert(name);
  }
  return names;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Mach-O generator ----

// Symbol type bytes: an exported function, a symbol only referenced, a local one, a
// debugging entry.
inline constexpr std::uint8_t kDefinedExternal = 0x0f;  // N_SECT | N_EXT
inline constexpr std::uint8_t kUndefinedExternal = 0x01;
inline constexpr std::uint8_t kDefinedLocal = 0x0e;
inline constexpr std::uint8_t kStab = 0x24;  // N_FUN

struct MachOSymbol {
  std::string name;  // as stored, leading "_" included
  std::uint8_t type = kDefinedExternal;
};

struct MachOShape {
  bool is64 = true;
  bool big = false;
};

class ByteWriter {
 public:
  explicit ByteWriter(bool big) : big_(big) {}
  void U8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v) { Int(v, 2); }
  void U32(std::uint32_t v) { Int(v, 4); }
  void U64(std::uint64_t v) { Int(v, 8); }
  void Bytes(const std::string& s) { out_ += s; }
  std::string& str() { return out_; }

 private:
  void Int(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      int shift = big_ ? (n - 1 - i) * 8 : i * 8;
      out_.push_back(static_cast<char>((v >> shift) & 0xff));
    }
  }
  bool big_;
  std::string out_;
};

// A thin Mach-O dynamic library: header, an LC_UUID and an LC_SYMTAB command, the nlist
// entries, then the string table.
inline std::string ThinMachO(const std::vector<MachOSymbol>& syms, MachOShape shape = {}) {
  const std::uint32_t header = shape.is64 ? 32 : 28;
  const std::uint32_t uuid_cmd = 24, symtab_cmd = 24;
  const std::uint32_t entry = shape.is64 ? 16 : 12;
  std::string strtab(1, '\0');
  std::vector<std::uint32_t> strx;
  for (const auto& s : syms) {
    strx.push_back(static_cast<std::uint32_t>(strtab.size()));
    strtab += s.name;
    strtab += '\0';
  }
  const std::uint32_t symoff = header + uuid_cmd + symtab_cmd;
  const std::uint32_t stroff = symoff + entry * static_cast<std::uint32_t>(syms.size());
  ByteWriter w(shape.big);
  w.U32(shape.is64 ? 0xfeedfacf : 0xfeedface);
  w.U32(shape.is64 ? 0x0100000c : 12);  // arm64 / arm
  w.U32(0);
  w.U32(6);  // MH_DYLIB
  w.U32(2);
  w.U32(uuid_cmd + symtab_cmd);
  w.U32(0);
  if (shape.is64) w.U32(0);
  w.U32(0x1b);  // LC_UUID
  w.U32(uuid_cmd);
  w.Bytes(std::string(16, '\x5a'));
  w.U32(0x2);  // LC_SYMTAB
  w.U32(symtab_cmd);
  w.U32(symoff);
  w.U32(static_cast<std::uint32_t>(syms.size()));
  w.U32(stroff);
  w.U32(static_cast<std::uint32_t>(strtab.size()));
  for (std::size_t i = 0; i < syms.size(); ++i) {
    w.U32(strx[i]);
    w.U8(syms[i].type);
    w.U8((syms[i].type & 0x0e) == 0x0e ? 1 : 0);
    w.U16(0);
    if (shape.is64) w.U64(0x1000 + i * 16);
    else w.U32(static_cast<std::uint32_t>(0x1000 + i * 16));
  }
  w.Bytes(strtab);
  return w.str();
}

// A universal file holding the images (each aligned to 4096 bytes).
inline std::string FatMachO(const std::vector<std::string>& images, bool fat64 = false) {
  ByteWriter w(true);
  w.U32(fat64 ? 0xcafebabf : 0xcafebabe);
  w.U32(static_cast<std::uint32_t>(images.size()));
  std::uint64_t off = 4096;
  std::vector<std::uint64_t> offs;
  for (const auto& img : images) {
    offs.push_back(off);
    w.U32(0x0100000c);
    w.U32(0);
    if (fat64) {
      w.U64(off);
      w.U64(img.size());
      w.U32(12);
      w.U32(0);
    } else {
      w.U32(static_cast<std::uint32_t>(off));
      w.U32(static_cast<std::uint32_t>(img.size()));
      w.U32(12);
    }
    off += (img.size() + 4095) / 4096 * 4096;
  }
  std::string out = w.str();
  for (std::size_t i = 0; i < images.size(); ++i) {
    out.resize(offs[i], '\0');
    out += images[i];
  }
  return out;
}

}  // namespace symbols::testing
