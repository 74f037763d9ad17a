// Mutation fuzzing of the readers under the sanitizers: the fixtures are the seeds, and
// every damaged copy must read as an error or as names that the bytes really hold,
// never as a crash, a hang or a read outside the input.
#include <gtest/gtest.h>

#include <random>

#include "symbols/symbols.h"
#include "symbols/testutil.h"
#include "lib/testutil.h"

namespace symbols {
namespace {

void Mutate(std::string& b, std::mt19937& rng) {
  static const std::uint32_t kInteresting[] = {0, 1, 0x7f, 0xff, 0x7fffffff, 0x80000000, 0xffffffff, 0x10000};
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps && !b.empty(); ++i) {
    std::size_t at = rng() % b.size();
    switch (rng() % 5) {
      case 0: b[at] = static_cast<char>(rng()); break;
      case 1: b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8))); break;
      case 2: {
        std::uint32_t v = kInteresting[rng() % std::size(kInteresting)];
        for (int k = 0; k < 4 && at + k < b.size(); ++k) b[at + k] = static_cast<char>(v >> (8 * k));
        break;
      }
      case 3: b.resize(at); break;
      default: {
        // Header fields sit near the start: aim a quarter of the damage there.
        std::size_t head = rng() % std::min<std::size_t>(b.size(), 96);
        b[head] = static_cast<char>(rng());
      }
    }
  }
}

TEST(ReaderFuzz, DamagedFixturesNeverCrashAndOnlyNameWhatTheBytesHold) {
  lib::testing::TempDir dir;
  std::vector<std::pair<std::string, Format>> seeds;
  std::string so = testing::BuildC(dir.path(), "seed.so",
                                   "int tessarin_core_new(void){return 1;}\n"
                                   "__attribute__((weak)) int tessarin_core_stream_start(void){return 2;}\n");
  ASSERT_FALSE(so.empty());
  seeds.emplace_back(testing::ReadBytes(so), Format::ELF);
  std::vector<testing::MachOSymbol> syms = {{"_tessarin_core_new"}, {"_b", testing::kUndefinedExternal}, {"_c"}};
  std::string thin64 = testing::ThinMachO(syms);
  std::string thin32be = testing::ThinMachO(syms, {false, true});
  seeds.emplace_back(thin64, Format::MachO);
  seeds.emplace_back(thin32be, Format::MachO);
  seeds.emplace_back(testing::FatMachO({thin64, thin32be}), Format::MachO);
  seeds.emplace_back(testing::FatMachO({thin64}, true), Format::MachO);

  // Real files of other layouts, where clang can build them.
  std::ofstream(dir.path() / "cross.c") << "int tessarin_core_new(void){return 1;}\nint other(void){return 2;}\n";
  for (auto [target, format] : {std::pair{"arm64-apple-macos11", Format::MachO}, std::pair{"powerpc-linux-gnu", Format::ELF},
                                std::pair{"i386-linux-gnu", Format::ELF}}) {
    std::string out = (dir.path() / target).string();
    if (testing::Shell(std::string("clang -target ") + target +
                       " -fPIC -shared -nostdlib -fuse-ld=lld -Wl,-undefined,dynamic_lookup -o '" + out + "' '" +
                       (dir.path() / "cross.c").string() + "' 2>/dev/null")
            .second)
      seeds.emplace_back(testing::ReadBytes(out), format);
  }

  std::mt19937 rng(20261219);
  int read = 0, refused = 0;
  for (const auto& [seed, format] : seeds) {
    for (int i = 0; i < 3000; ++i) {
      std::string b = seed;
      Mutate(b, rng);
      // Each reader also meets the other's format.
      for (Format f : {format, format == Format::ELF ? Format::MachO : Format::ELF}) {
        auto got = ExportsOf(b, f);
        if (!got) {
          ++refused;
          EXPECT_FALSE(got.error().Message().empty());
          continue;
        }
        ++read;
        for (const auto& name : *got) {
          ASSERT_FALSE(name.empty());
          ASSERT_NE(b.find(name), std::string::npos) << "a name that is not in the file: " << name;
        }
      }
    }
  }
  // Both outcomes occur, so the mutations reach past the first checks.
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace symbols
