/*
 * Checks the two readers in two ways: libraries built during the run must yield the names that nm
 * or llvm-nm lists, and images with a damaged field must yield an error that names the format. The
 * ELF tests share a fixture that compiles one C source in a temporary directory, while most Mach-O
 * tests assemble their bytes with helpers. The damage is written at fixed offsets by little-endian
 * Put helpers, so it fits only the layout each test starts from. Tests that need clang or the LLVM
 * tools skip themselves where these are missing.
 */
#include "symbols/symbols.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "symbols/source.h"
#include "symbols/testutil.h"
#include "lib/testutil.h"

namespace symbols {
namespace {

using testing::FatMachO;
using testing::MachOShape;
using testing::MachOSymbol;
using testing::ThinMachO;

// Exports of every kind a linker produces, and the symbols that must not count.
constexpr const char* kLibrarySource = R"(
int puts(const char*);
int tessarin_core_new(void) { return puts("new"); }
void tessarin_core_free(void) {}
__attribute__((weak)) int tessarin_core_edge_version(void) { return 2; }
__attribute__((visibility("hidden"))) int hidden_helper(void) { return 3; }
static int file_local(void) { return 4; }
int internal_only(void) { return file_local(); }
int exported_data = 7;
)";

// exported_data is kept global on purpose: it stays in .dynsym, so only the reader's test of the
// symbol type can leave it out.
constexpr const char* kVersionScript = "CORE_2 { global: tessarin_*; exported_data; local: *; };\n";

// A failed build is recorded without ending the test, and Build then returns an empty path.
// Callers therefore have to assert on what they read from it before using the result.
struct ElfFixture : ::testing::Test {
  lib::testing::TempDir dir;
  std::string Build(const std::string& name, const std::string& extra) {
    std::string path = testing::BuildC(dir.path(), name, kLibrarySource, extra);
    if (path.empty()) ADD_FAILURE() << "gcc could not build " << name;
    return path;
  }
};

TEST_F(ElfFixture, SharedObjectsExportWhatNmListsAsFunctions) {
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the linker opens it.
  std::ofstream(dir.path() / "core.map") << kVersionScript;
  struct Case {
    std::string name, flags;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain.so", "-shared -fPIC", {"tessarin_core_new", "tessarin_core_free", "tessarin_core_edge_version", "internal_only"}},
      // The version script leaves internal_only local; the exported names keep no "@CORE_2".
      {"versioned.so", "-shared -fPIC -Wl,--version-script=" + (dir.path() / "core.map").string(),
       {"tessarin_core_new", "tessarin_core_free", "tessarin_core_edge_version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Build(c.name, c.flags);
    auto got = ReadExports(path, Format::ELF);
    ASSERT_TRUE(got) << got.error().Message();
    // Data, hidden, static and undefined (puts) symbols are left out.
    EXPECT_EQ(*got, c.want);
    // The second comparison is independent of the list written by hand: it would also show a
    // symbol that the toolchain adds and the list does not foresee.
    EXPECT_EQ(*got, testing::NmDefinedFunctions(path));
  }
}

// The object does have section headers, but none of the dynamic symbol type, so the reader's loop
// runs out and returns an empty set. That is a success, not an error.
TEST_F(ElfFixture, AFileWithoutDynamicSymbolsExportsNothing) {
  std::string obj = Build("core.o", "-c -fPIC");  // a relocatable object: .symtab only
  auto got = ReadExports(obj, Format::ELF);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

// The three paths fail at different points: the link at open because of O_NOFOLLOW, the directory
// at the regular file check after a successful open, and the absent file at open.
TEST_F(ElfFixture, LinksAndNonRegularFilesAreNotRead) {
  std::string so = Build("core.so", "-shared -fPIC");
  std::filesystem::create_symlink(so, dir.path() / "link.so");
  EXPECT_FALSE(ReadExports((dir.path() / "link.so").string(), Format::ELF));
  EXPECT_FALSE(ReadExports(dir.str(), Format::ELF));
  EXPECT_FALSE(ReadExports((dir.path() / "absent.so").string(), Format::ELF));
}

// Where clang and lld can build for other devices, 32-bit and big-endian libraries read
// as llvm-nm reads them.
TEST_F(ElfFixture, OtherClassesAndByteOrdersAgreeWithLlvmNm) {
  if (!testing::Shell("command -v clang >/dev/null && command -v ld.lld >/dev/null && command -v llvm-nm >/dev/null")
           .second)
    GTEST_SKIP() << "clang, lld and llvm-nm are not installed";
  std::ofstream(dir.path() / "x.c") << kLibrarySource;
  // These are 32-bit little-endian, 32-bit big-endian and 64-bit big-endian. A target that cannot
  // be built ends the whole test as skipped, so the targets after it are not tried either.
  for (const char* target : {"i386-linux-gnu", "powerpc-linux-gnu", "aarch64_be-linux-gnu"}) {
    SCOPED_TRACE(target);
    std::string so = (dir.path() / (std::string(target) + ".so")).string();
    if (!testing::Shell(std::string("clang -target ") + target + " -fPIC -shared -nostdlib -fuse-ld=lld -o '" + so +
                        "' '" + (dir.path() / "x.c").string() + "' 2>/dev/null")
             .second)
      GTEST_SKIP() << "clang cannot build for " << target;
    auto [out, ok] = testing::Shell("llvm-nm -D --defined-only '" + so + "'");
    ASSERT_TRUE(ok);
    std::set<std::string> want;
    std::size_t pos = 0;
    // A line reads "address letter name". With an 8-digit address the first space is at 8, the
    // letter at 9 and the name at 11, hence a + 1 and a + 3. Only T (global code) and W (weak)
    // count, so data symbols drop out as they do in the reader.
    while (pos < out.size()) {
      std::size_t eol = out.find('\n', pos);
      if (eol == std::string::npos) eol = out.size();
      std::string line = out.substr(pos, eol - pos);
      pos = eol + 1;
      auto a = line.find(' ');
      if (a != std::string::npos && a + 3 <= line.size() && (line[a + 1] == 'T' || line[a + 1] == 'W'))
        want.insert(line.substr(a + 3));
    }
    auto got = ReadExports(so, Format::ELF);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
    EXPECT_TRUE(got->contains("tessarin_core_edge_version"));  // the weak one
  }
}

// Little-endian 64-bit fields of a library gcc built on this machine.
void Put64(std::string& b, std::size_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}
void Put32(std::string& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}
void Put16(std::string& b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<char>(v);
  b[off + 1] = static_cast<char>(v >> 8);
}
std::uint64_t Get64(const std::string& b, std::size_t off) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[off + i]);
  return v;
}
// The offset of the .dynsym section header.
std::size_t DynsymHeader(const std::string& b) {
  // In a 64-bit header the section table's offset is at 40 and the count at 60, and each section
  // header takes 64 bytes. Returning 0 can mean "not found" because offset 0 holds the file
  // header; the test asserts a nonzero result before it damages anything.
  std::uint64_t shoff = Get64(b, 40);
  unsigned num = static_cast<unsigned char>(b[60]) | static_cast<unsigned char>(b[61]) << 8;
  for (unsigned i = 0; i < num; ++i) {
    std::size_t h = shoff + i * 64;
    if (static_cast<unsigned char>(b[h + 4]) == 11) return h;
  }
  return 0;
}

TEST_F(ElfFixture, DamagedHeadersAreErrors) {
  const std::string good = testing::ReadBytes(Build("core.so", "-shared -fPIC"));
  ASSERT_GT(good.size(), 1000u);
  ASSERT_NE(DynsymHeader(good), 0u);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  // File header fields used here are the table offset (40), entry size (58) and count (60);
  // section header fields are the offset (24), size (32) and link (40). The huge size, 24 << 40,
  // is still a multiple of the 24-byte entry, so it passes the raggedness check and must be
  // stopped by the range check. An offset of ~0 - 8 would wrap if a length were added to it, which
  // Holds avoids by comparing the offset first.
  const std::vector<Case> cases = {
      {"truncated header", [](std::string& b) { b.resize(20); }},
      {"bad class", [](std::string& b) { b[4] = 9; }},
      {"section headers past the end", [](std::string& b) { Put64(b, 40, b.size() - 10); }},
      {"section header offset overflows", [](std::string& b) { Put64(b, 40, ~0ull - 8); }},
      {"section header size too small", [](std::string& b) { Put16(b, 58, 8); }},
      {"too many section headers", [](std::string& b) { Put16(b, 60, 0xffff); }},
      {"symbols past the end", [](std::string& b) { Put64(b, DynsymHeader(b) + 24, b.size()); }},
      {"huge symbol table", [](std::string& b) { Put64(b, DynsymHeader(b) + 32, 24ull << 40); }},
      {"ragged symbol table", [](std::string& b) { Put64(b, DynsymHeader(b) + 32, Get64(b, DynsymHeader(b) + 32) - 1); }},
      {"string table link out of range", [](std::string& b) { Put32(b, DynsymHeader(b) + 40, 5000); }},
      {"names outside the string table", [](std::string& b) {
         std::size_t h = DynsymHeader(b);
         // Entry 0 is skipped by the reader, so the damage goes into entry 1. Its type, binding
         // and section are set as well, because a symbol that fails the filter never has its name
         // looked up.
         std::size_t sym1 = Get64(b, h + 24) + 24;
         Put32(b, sym1, 0x7fffffff);
         b[sym1 + 4] = 0x12;  // GLOBAL FUNC
         b[sym1 + 6] = 1;     // defined
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so one kind of damage cannot hide another.
    std::string b = good;
    c.damage(b);
    auto got = ExportsOf(b, Format::ELF);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_NE(got.error().Message().find("ELF"), std::string::npos) << got.error().Message();
    }
  }
}

// Only one underscore may go, so "__double_underscore" keeps its second, and a name without any
// stays whole. The last three entries must be dropped for their type: undefined, local and
// debugging symbols.
const std::vector<MachOSymbol> kMachOSymbols = {
    {"_tessarin_core_new"},
    {"_tessarin_core_stream_start"},
    {"__double_underscore"},
    {"no_underscore"},
    {"_imported_only", testing::kUndefinedExternal},
    {"_file_local", testing::kDefinedLocal},
    {"_debug_entry", testing::kStab},
};
const std::set<std::string> kMachOExports = {"tessarin_core_new", "tessarin_core_stream_start", "_double_underscore",
                                             "no_underscore"};

TEST(MachO, ThinImagesOfEveryWidthAndByteOrder) {
  for (MachOShape shape : {MachOShape{true, false}, MachOShape{true, true}, MachOShape{false, false},
                           MachOShape{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "64-bit " << shape.is64 << " big-endian " << shape.big);
    auto got = ExportsOf(ThinMachO(kMachOSymbols, shape), Format::MachO);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, kMachOExports);
  }
}

TEST(MachO, UniversalFilesJoinEveryArchitecture) {
  std::string arm = ThinMachO({{"_tessarin_core_new"}, {"_arm_only"}});
  // The second image is 32-bit, so the file mixes widths and the reader has to take the layout
  // from each image's own magic. The name that both images share appears once, since the result is
  // a set.
  std::string x86 = ThinMachO({{"_tessarin_core_new"}, {"_x86_only"}}, {false, false});
  for (bool fat64 : {false, true}) {
    auto got = ExportsOf(FatMachO({arm, x86}, fat64), Format::MachO);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (std::set<std::string>{"tessarin_core_new", "arm_only", "x86_only"}));
  }
}

TEST(MachO, DamagedFilesAreErrors) {
  const std::string thin = ThinMachO(kMachOSymbols);
  // Offsets in a 64-bit thin image: ncmds 16, sizeofcmds 20; LC_SYMTAB at 56 (symoff
  // +8, nsyms +12, stroff +16, strsize +20); the first nlist entry at 80.
  auto put32 = [](std::string& b, std::size_t off, std::uint32_t v) { Put32(b, off, v); };
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  // The image is taken by value, so the damage stays out of the shared thin and fat strings.
  auto damaged = [&](const char* name, std::string b, const std::function<void(std::string&)>& f) {
    f(b);
    cases.push_back({name, std::move(b)});
  };
  damaged("bad magic", thin, [](std::string& b) { b[0] = 'x'; });
  damaged("truncated", thin, [](std::string& b) { b.resize(30); });
  damaged("load commands past the end", thin, [&](std::string& b) { put32(b, 20, 1u << 30); });
  // The commands occupy bytes 32 to 80. At a minimum of 8 bytes each, 48 bytes hold at most 6
  // commands, so a count of 1000 is refused before the loop starts.
  damaged("more commands than bytes", thin, [&](std::string& b) { put32(b, 16, 1000); });
  // Offset 36 is the size field of the first command, which starts at 32. A size of 0 would leave
  // the walk standing on the same command, so sizes under 8 are refused.
  damaged("zero-sized command", thin, [&](std::string& b) { put32(b, 36, 0); });
  // A count of 0xffffffff exceeds the entry budget, so it is refused there, before the table's
  // range is looked at.
  damaged("symbols past the end", thin, [&](std::string& b) { put32(b, 56 + 12, 0xffffffff); });
  damaged("strings past the end", thin, [&](std::string& b) { put32(b, 56 + 20, 0x10000); });
  damaged("name outside the strings", thin, [&](std::string& b) { put32(b, 80, 0x7fff); });
  std::string fat = FatMachO({thin});
  // The first architecture entry starts at 8 and its offset field 8 bytes later. That field is
  // big-endian, so 0x7f in its first byte moves the image about 2 GB into the file.
  damaged("fat image past the end", fat, [](std::string& b) { b[8 + 8] = 0x7f; });
  damaged("fat with no images", fat, [](std::string& b) { b[7] = 0; });
  // The image starts at 4096, so this breaks its magic. After the universal reading fails, the
  // reader tries the file as a single image, and the error seen here comes from that second
  // attempt.
  damaged("fat with a damaged image", fat, [](std::string& b) { b[4096] = 'x'; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExportsOf(c.bytes, Format::MachO);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_NE(got.error().Message().find("Mach-O"), std::string::npos) << got.error().Message();
    }
  }
}

// A 64-bit little-endian image with `commands` LC_SYMTAB commands: the first over the
// table of `first`, every other one over the table of `rest`.
std::string RepeatedSymtabs(const std::vector<MachOSymbol>& first, const std::vector<MachOSymbol>& rest,
                            std::uint32_t commands) {
  auto table = [](const std::vector<MachOSymbol>& syms) {
    std::string thin = ThinMachO(syms);
    // The string table's offset is the field at 56 + 16 = 72. Only its low three bytes are read,
    // which is enough below 16 MiB: 20,000 entries of 16 bytes put the strings at 320,080.
    std::uint32_t stroff = static_cast<unsigned char>(thin[72]) | static_cast<unsigned char>(thin[73]) << 8 |
                           static_cast<unsigned char>(thin[74]) << 16;
    return std::pair{thin.substr(80), stroff - 80};  // entries and strings; where the strings start
  };
  auto [a, a_str] = table(first);
  auto [b, b_str] = table(rest);
  std::string out = ThinMachO({}).substr(0, 32);
  Put32(out, 16, commands);
  Put32(out, 20, commands * 24);
  // The two tables follow the commands. With 2000 commands of 24 bytes, the first table starts at
  // 32 + 48,000 = 48,032 and the second right after it.
  const std::uint32_t at_a = 32 + commands * 24, at_b = at_a + static_cast<std::uint32_t>(a.size());
  for (std::uint32_t i = 0; i < commands; ++i) {
    bool is_first = i == 0;
    const std::string& t = is_first ? a : b;
    std::uint32_t base = is_first ? at_a : at_b, str = is_first ? a_str : b_str;
    std::string cmd(24, '\0');
    Put32(cmd, 0, 0x2);
    Put32(cmd, 4, 24);
    Put32(cmd, 8, base);
    // The entries come before the strings in each table, so the distance to the strings divided by
    // the 16-byte entry gives the number of symbols.
    Put32(cmd, 12, str / 16);
    Put32(cmd, 16, base + str);
    Put32(cmd, 20, static_cast<std::uint32_t>(t.size()) - str);
    out += cmd;
  }
  return out + a + b;
}

// The loader reads an image's first LC_SYMTAB; so does the reader, once, however many
// follow. And a file's images together may not claim millions of entries.
TEST(MachO, OneSymbolTablePerImageAndABoundPerFile) {
  std::vector<MachOSymbol> many;
  for (int i = 0; i < 20000; ++i) many.push_back({"_fn_" + std::to_string(i)});
  // Following all the commands would mean 1999 more readings of 20,000 entries, nearly 40 million.
  // The single expected name shows that the walk stopped at the first command.
  std::string image = RepeatedSymtabs({{"_tessarin_core_new"}}, many, 2000);
  auto start = std::chrono::steady_clock::now();
  auto got = ExportsOf(image, Format::MachO);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::set<std::string>{"tessarin_core_new"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // 64 architectures over one image of 100,000 entries: 6.4 million in all.
  std::vector<MachOSymbol> more(100000, MachOSymbol{"_x"});
  std::string thin = ThinMachO(more);
  std::string fat = FatMachO({thin});
  fat[7] = 64;  // the architecture count, big-endian like the whole fat header
  // The copied entries all point at the same image, so the file stays small while its claims add
  // up. The 64 entries end at 8 + 64 * 20 = 1288, ahead of the image at 4096. After 41 images
  // 94,304 entries of the budget remain, so the 42nd is refused.
  for (std::uint32_t i = 1; i < 64; ++i) fat.replace(8 + i * 20, 20, fat.substr(8, 20));
  auto over = ExportsOf(fat, Format::MachO);
  ASSERT_FALSE(over);
  // The text matters: if this error were not told apart, the reader would go on to try a single
  // image and report a bad magic instead.
  EXPECT_NE(over.error().Message().find("more than 4194304 symbol entries"), std::string::npos) << over.error().Message();
}

TEST(MachO, OverlongNamesAreErrors) {
  // The underscore counts toward the length, because it is dropped only after the name has been
  // found. This name is 65,538 bytes and fails; the one below is exactly 65,536, the longest
  // accepted.
  auto got = ExportsOf(ThinMachO({{"_" + std::string(detail::kMaxNameBytes + 1, 'n')}}), Format::MachO);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("name longer than 65536 bytes"), std::string::npos) << got.error().Message();
  EXPECT_TRUE(ExportsOf(ThinMachO({{"_" + std::string(detail::kMaxNameBytes - 1, 'n')}}), Format::MachO));
}

// llvm-nm's external defined symbols, each with one leading "_" dropped.
std::set<std::string> LlvmNmExports(const std::string& path) {
  auto [out, ok] = testing::Shell("llvm-nm --defined-only --extern-only --just-symbol-name '" + path + "'");
  EXPECT_TRUE(ok) << path;
  std::set<std::string> want;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    std::string name = out.substr(pos, eol - pos);
    pos = eol + 1;
    if (name.starts_with('_')) name.erase(0, 1);
    // A name of just "_" becomes empty here and is left out, as the reader does.
    if (!name.empty()) want.insert(name);
  }
  return want;
}

// Where clang and lld can build for macOS, real objects, dynamic libraries and a
// universal file made by llvm-lipo agree with llvm-nm.
TEST(MachO, AgreesWithLlvmNmOnRealFiles) {
  if (!testing::Shell("command -v clang >/dev/null && command -v llvm-nm >/dev/null").second)
    GTEST_SKIP() << "clang and llvm-nm are not installed";
  // Debian installs llvm-lipo with its version only.
  std::string lipo = testing::Shell("command -v llvm-lipo || command -v llvm-lipo-14").first;
  while (!lipo.empty() && lipo.back() == '\n') lipo.pop_back();
  if (lipo.empty()) GTEST_SKIP() << "llvm-lipo is not installed";
  lib::testing::TempDir dir;
  const std::string src = (dir.path() / "x.c").string();
  std::ofstream(src) << kLibrarySource;
  auto build = [&](const std::string& out, const std::string& flags) {
    std::string path = (dir.path() / out).string();
    if (!testing::Shell("clang " + flags + " -o '" + path + "' '" + src + "' 2>/dev/null").second) return std::string();
    return path;
  };
  std::string obj = build("x.o", "-target x86_64-apple-macos11 -c");
  // The system library is not linked, so puts has to stay undefined until load time;
  // dynamic_lookup lets the link succeed that way.
  const std::string dylib_flags = " -shared -nostdlib -fuse-ld=lld -Wl,-undefined,dynamic_lookup";
  std::string arm = build("arm.dylib", "-target arm64-apple-macos11" + dylib_flags);
  std::string x86 = build("x86.dylib", "-target x86_64-apple-macos11" + dylib_flags);
  // build returns an empty path when clang fails, so one test covers all three files before
  // llvm-lipo needs them.
  if (obj.empty() || arm.empty() || x86.empty()) GTEST_SKIP() << "clang cannot build for macOS here";
  std::string fat = (dir.path() / "fat.dylib").string();
  ASSERT_TRUE(testing::Shell(lipo + " -create '" + arm + "' '" + x86 + "' -output '" + fat + "'").second);
  for (const auto& path : {obj, arm, x86, fat}) {
    SCOPED_TRACE(path);
    auto got = ReadExports(path, Format::MachO);
    ASSERT_TRUE(got) << got.error().Message();
    // Unlike the ELF reader, this one does not separate functions from data, so exported_data
    // belongs to both sides here.
    EXPECT_EQ(*got, LlvmNmExports(path));
    EXPECT_TRUE(got->contains("tessarin_core_new"));
    EXPECT_FALSE(got->contains("puts"));
  }
}

}  // namespace
}  // namespace symbols
