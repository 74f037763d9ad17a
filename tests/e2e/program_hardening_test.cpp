// The program as the loader sees it: a position-independent executable (its image at a
// random address, like its libraries, heap and stack) whose relocations are read-only
// once it has started (full RELRO: a GNU_RELRO segment and every symbol bound before
// main). Read from the ELF file itself, so no tool is needed; the release build, which
// runs no tests, checks the same after its link (cmake/check_hardening.cmake).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct Hardening {
  std::string error;  // the file could not be read as a 64-bit ELF file
  bool dyn_type = false;
  bool interpreter = false;
  bool relro = false;
  bool bind_now = false;
  bool pie_flag = false;
};

// Reads a T at `at` of the file (the program's debug sections make it large: only the
// headers and the dynamic section are read).
template <class T>
bool ReadAt(std::ifstream& in, std::uint64_t at, T& out) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(at));
  in.read(reinterpret_cast<char*>(&out), sizeof(T));
  return in.gcount() == static_cast<std::streamsize>(sizeof(T));
}

Hardening Inspect(const std::string& path) {
  Hardening h;
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in || !ReadAt(in, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    h.error = "not a 64-bit ELF file: " + path;
    return h;
  }
  h.dyn_type = eh.e_type == ET_DYN;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    if (!ReadAt(in, eh.e_phoff + std::uint64_t{i} * eh.e_phentsize, ph)) {
      h.error = "a program header lies outside the file";
      return h;
    }
    if (ph.p_type == PT_INTERP) h.interpreter = true;
    if (ph.p_type == PT_GNU_RELRO) h.relro = true;
    if (ph.p_type != PT_DYNAMIC) continue;
    for (std::uint64_t at = ph.p_offset; at + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d{};
      if (!ReadAt(in, at, d) || d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_BIND_NOW) h.bind_now = true;
      if (d.d_tag == DT_FLAGS && (d.d_un.d_val & DF_BIND_NOW)) h.bind_now = true;
      if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_NOW)) h.bind_now = true;
      if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE)) h.pie_flag = true;
    }
  }
  return h;
}

TEST(ProgramHardening, EveryBuildOfTheProgramIsPositionIndependentWithFullRelro) {
  for (const std::string& program : {e2e::Binary(), std::string(TESSARIN_TESTKEY_BIN)}) {
    const Hardening h = Inspect(program);
    ASSERT_EQ(h.error, "") << program;
    EXPECT_TRUE(h.dyn_type) << program << ": not position-independent (ELF type EXEC, linked at a fixed address)";
    EXPECT_TRUE(h.interpreter) << program << ": no interpreter, so not a program";
    EXPECT_TRUE(h.pie_flag) << program << ": the dynamic section does not mark it a PIE";
    EXPECT_TRUE(h.relro) << program << ": no GNU_RELRO segment";
    EXPECT_TRUE(h.bind_now) << program << ": symbols are bound lazily, so the GOT stays writable";
  }
}

// The reader itself, on a file that is no program: it must not pass what it cannot read.
TEST(ProgramHardening, ReaderRefusesWhatIsNoElfFile) {
  EXPECT_NE(Inspect(std::string(TESSARIN_SOURCE_DIR) + "/CMakeLists.txt").error, "");
  EXPECT_NE(Inspect("/nonexistent/program").error, "");
}

}  // namespace
