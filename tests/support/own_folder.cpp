// Every unit test binary runs in a fresh, empty folder of its own under the temporary
// directory. Code under test reads the working directory's project (the nearest
// .tessarin folder at or above it), so a test run from a checkout, a build directory or
// any folder below someone's project would otherwise see that project's settings and
// pass or fail depending on where it was started.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

class OwnWorkingFolder final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::error_code ec;
    saved_ = std::filesystem::current_path(ec);
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "tessarin-cwd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << "no folder of its own for the tests";
    folder_ = std::filesystem::canonical(tmpl, ec);
    ASSERT_EQ(::chdir(folder_.c_str()), 0) << folder_;
  }
  void TearDown() override {
    std::error_code ec;
    if (!saved_.empty()) std::filesystem::current_path(saved_, ec);
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::filesystem::path saved_;
  std::filesystem::path folder_;
};

// Registered before main: gtest owns the environment and runs it around all tests.
[[maybe_unused]] ::testing::Environment* const own_working_folder =
    ::testing::AddGlobalTestEnvironment(new OwnWorkingFolder);

}  // namespace
