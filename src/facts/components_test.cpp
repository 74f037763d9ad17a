/*
 * Checks the two public functions for repository components: path cleaning directly, and loading
 * through a real components.yaml in a temporary directory. The loading test rewrites that one file
 * for each case, so its steps must stay in order, and the last ones replace the file with a
 * directory and then pass an empty root.
 */
#include <gtest/gtest.h>

#include "facts/derive.h"
#include "facts/testutil.h"

namespace facts {
namespace {

TEST(CleanComponentPath, PrefixesAndRejections) {
  for (std::string p : {"src/api", "src/api/", "./src/api", "src\\api", "  src//api "}) {
    EXPECT_EQ(CleanComponentPath(p), "src/api/") << p;
  }
  for (std::string p : {"/src/api", "../src", "src/../x", "", "  ", ".", "./"}) {
    EXPECT_FALSE(CleanComponentPath(p)) << p;
  }
}

TEST(LoadComponents, NamesPathsAndLimits) {
  lib::testing::TempDir dir;
  const std::string root = dir.str();
  auto write = [&](const std::string& text) { testing::WriteFile(dir.path() / "components.yaml", text); };
  write(
      "components:\n"
      "  - name: api.v2\n"
      "    paths: [src/api/v2, ../x]\n"
      "  - name: Api\n"
      "    paths: [src/a]\n"
      "  - name: _api\n"
      "    paths: [src/b]\n"
      "  - name: " + std::string(65, 'a') + "\n"
      "    paths: [src/c]\n"
      "  - name: a-b_c\n"
      "    paths:\n"
      "      - web\n"
      "      - './ui'\n"
      "other: ignored\n");
  EXPECT_EQ(LoadComponents(root), (std::vector<Component>{{"api.v2", "src/api/v2/"}, {"a-b_c", "web/"}, {"a-b_c", "ui/"}}));

  std::string many = "components:\n";
  for (int e = 0; e < 3; ++e) {
    many += "  - name: c" + std::to_string(e) + "\n    paths:\n";
    for (int p = 0; p < 40; ++p) many += "      - p" + std::to_string(p) + "\n";
  }
  write(many);
  // The cap falls inside the third entry: 40 paths of c0, 40 of c1 and 20 of c2, whose last is
  // p19.
  auto capped = LoadComponents(root);
  ASSERT_EQ(capped.size(), 100u);
  EXPECT_EQ(capped.back(), (Component{"c2", "p19/"}));

  std::string big = "components:\n  - name: a\n    paths: [src]\n#";
  // The padding sits in a YAML comment, so size alone decides the result: 65,537 bytes load
  // nothing, and one byte less loads the single component.
  big += std::string(65537 - big.size(), 'x');
  write(big);
  EXPECT_TRUE(LoadComponents(root).empty());
  big.pop_back();  // 65,536 bytes
  write(big);
  EXPECT_EQ(LoadComponents(root).size(), 1u);

  for (std::string bad : {"components: [", "components: 5\n", "components:\n  - name: a\n    paths: src\n"}) {
    write(bad);
    EXPECT_TRUE(LoadComponents(root).empty()) << bad;
  }
  std::filesystem::remove(dir.path() / "components.yaml");
  std::filesystem::create_directory(dir.path() / "components.yaml");
  EXPECT_TRUE(LoadComponents(root).empty());
  EXPECT_TRUE(LoadComponents("").empty());
}

}  // namespace
}  // namespace facts
