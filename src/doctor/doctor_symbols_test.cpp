/*
 * Checks the verdict on a runtime library at three depths: the kind read from its path, the symbol
 * groups read from a set of exported names, and the status read from a file on disk.
 * CoreLibrarySource feeds the last two: its text is either scanned for function names or compiled
 * into a library. The Mach-O input is assembled from a list of symbols instead, which lets a test
 * mark one as merely referenced.
 */
#include <gtest/gtest.h>

#include "doctor/doctor.h"
#include "doctor/doctor_testutil.h"
#include "lib/testutil.h"
#include "symbols/testutil.h"

namespace doctor {
namespace {

using Strings = std::vector<std::string>;

// Only the path string is passed, so no file has to exist. The rows cover both path separators and
// mixed letter case.
TEST(DoctorSymbols, LibraryKindComesFromTheName) {
  struct Case {
    std::string rel;
    libraryKind want;
  };
  // The .dll row expects staticlib, the same kind as the .a archive, so that value is not limited
  // to archives. The suffix must end the name: .so.1 gives none.
  const std::vector<Case> cases = {
      {"android/jniLibs/arm64-v8a/libtessarin_core_runtime.so", libraryKind::elf},
      {"linux\\x64\\LibTessarin_Core_Runtime.SO", libraryKind::elf},
      {"macos/libtessarin_core_runtime.dylib", libraryKind::macho},
      {"ios/TessarinCoreRuntime.framework/TessarinCoreRuntime", libraryKind::macho},
      {"ios/tessarincoreruntime.FRAMEWORK/TESSARINCORERUNTIME", libraryKind::macho},
      // The executable of a framework must carry the framework's own name.
      {"ios/Other.framework/TessarinCoreRuntime", libraryKind::none},
      {"ios/TessarinCoreRuntime.framework.dSYM/Contents/Resources/DWARF/TessarinCoreRuntime", libraryKind::none},
      {"ios/TessarinCoreRuntime", libraryKind::none},
      {"android/libtessarin_core_runtime.so.1", libraryKind::none},
      {"ios/libtessarin_core_runtime.a", libraryKind::staticlib},
      {"windows/tessarin_core_runtime.dll", libraryKind::staticlib},
      {"android/libother.so", libraryKind::none},
      {"include/tessarin_core_runtime.h", libraryKind::none},
  };
  for (const auto& c : cases) EXPECT_EQ(symbolInspectKind(c.rel), c.want) << c.rel;
}

TEST(DoctorSymbols, GroupsRequiredAndUnexpectedPerVariant) {
  // Gets the exported names without a compiler, by scanning the generated source for its function
  // definitions.
  auto exports = [](const Strings& groups) {
    std::set<std::string> out;
    auto src = doctortest::CoreLibrarySource(groups);
    // In "int tessarin_core_new(void)" the hit is at 0 and the parenthesis at 21, so the name is
    // the 17 characters from 4 on. Searching again from at + 1 keeps the same hit from being found
    // twice.
    for (std::size_t at = src.find("int "); at != std::string::npos; at = src.find("int ", at + 1))
      out.insert(src.substr(at + 4, src.find('(', at) - at - 4));
    return out;
  };
  // Both lists are compared as vectors, so the order of the groups counts as well.
  struct Case {
    std::string variant, platform;
    Strings groups;
    Strings missing, unexpected;
  };
  const std::vector<Case> cases = {
      {"edge", "android", {"main", "edge", "stream"}, {}, {}},
      {"stable", "android", {"main", "edge", "stream"}, {}, {"edge"}},
      {"stable", "ios", {"main"}, {"stream"}, {}},
      {"lab", "android", {"main", "stream"}, {"lab"}, {}},
      {"lab", "android", {"main", "stream", "lab", "edge"}, {}, {"edge"}},
      // Desktop builds neither need nor are judged by the edge group.
      {"edge", "macos", {"main", "stream"}, {}, {}},
      {"stable", "Linux", {"main", "stream", "edge"}, {}, {}},
      {"", "android", {"main", "lab"}, {}, {"lab"}},
      {"", "android", {}, {"main"}, {}},
      // A variant nobody knows requires nothing.
      {"nightly", "android", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // The expectations below print only the two lists; the trace tells which row failed.
    SCOPED_TRACE(c.variant + " on " + c.platform);
    auto got = classifyRuntimeSymbols(c.variant, c.platform, exports(c.groups));
    EXPECT_EQ(got.missing, c.missing);
    EXPECT_EQ(got.unexpected, c.unexpected);
  }
  // A group counts only when every one of its functions is there.
  auto partial = exports({"stream"});
  // The main group has five functions and the set now holds one of them, so main must still be
  // reported.
  partial.insert("tessarin_core_new");
  EXPECT_EQ(classifyRuntimeSymbols("stable", "android", partial).missing, Strings{"main"});
}

TEST(DoctorSymbols, InspectsRealLibraries) {
  lib::testing::TempDir dir;
  // Uses EXPECT because gtest's ASSERT macros return without a value, which a lambda returning a
  // string does not allow.
  auto build = [&](const std::string& name, const Strings& groups, const std::string& flags = "-shared -fPIC") {
    std::string p = symbols::testing::BuildC(dir.path(), name, doctortest::CoreLibrarySource(groups), flags);
    EXPECT_FALSE(p.empty()) << name;
    return p;
  };
  // The inspection gets this path for naming and reporting, and a separate one for the bytes, so
  // every row can share it.
  const std::string rel = "android/jniLibs/arm64-v8a/libtessarin_core_runtime.so";
  std::string full = build("full.so", {"main", "edge", "stream"});
  std::string no_stream = build("nostream.so", {"main", "edge"});
  // With -c the compiler stops at a relocatable object: the functions are defined in it, but it
  // has no dynamic symbol table.
  std::string object = build("object.o", {"main", "edge", "stream"}, "-c -fPIC");
  std::string garbage = (dir.path() / "garbage.so").string();
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // is one.
  doctortest::WriteFile(garbage, "\x7f" "ELF not really");

  struct Case {
    std::string variant, path;
    std::string status;
    Strings missing, unexpected;
  };
  // The third row has both a missing and an unexpected group: the status names the missing one,
  // yet both lists are filled.
  const std::vector<Case> cases = {
      {"edge", full, "ok", {}, {}},
      {"stable", full, "unexpected_groups", {}, {"edge"}},
      {"stable", no_stream, "missing_groups", {"stream"}, {"edge"}},
      // No dynamic symbol table: nothing is exported at all.
      {"stable", object, "missing_groups", {"main", "stream"}, {}},
      {"edge", garbage, "unreadable", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant + " " + c.path);
    auto got = inspectRuntimeLibrary(c.variant, "android", rel, c.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, rel);
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->missing_groups, c.missing);
    EXPECT_EQ(got->unexpected_groups, c.unexpected);
  }
  // The same garbage bytes that were unreadable under a .so name are not inspected under a .a
  // name.
  auto archive = inspectRuntimeLibrary("edge", "ios", "ios/libtessarin_core_runtime.a", garbage);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->status, "not_inspected");
  EXPECT_FALSE(inspectRuntimeLibrary("edge", "android", "android/libhelper.so", full));
}

TEST(DoctorSymbols, MachOReferencesDoNotCountAsExports) {
  lib::testing::TempDir dir;
  using symbols::testing::MachOSymbol;
  std::vector<MachOSymbol> syms;
  for (const char* f : {"tessarin_core_new", "tessarin_core_free", "tessarin_core_free_string", "tessarin_core_version",
                        "tessarin_core_build_info"})
    syms.push_back({std::string("_") + f});
  // The stream function is only referenced here. Were it counted as an export, no group would be
  // missing and the last two checks would fail.
  syms.push_back({"_tessarin_core_stream_start", symbols::testing::kUndefinedExternal});
  std::string path = (dir.path() / "lib.dylib").string();
  doctortest::WriteFile(path, symbols::testing::FatMachO({symbols::testing::ThinMachO(syms)}));
  auto got = inspectRuntimeLibrary("stable", "ios", "ios/libtessarin_core_runtime.dylib", path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "missing_groups");
  EXPECT_EQ(got->missing_groups, Strings{"stream"});
}

}  // namespace
}  // namespace doctor
