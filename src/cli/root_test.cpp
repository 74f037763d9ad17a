/*
 * Checks that groups added late get the JSON mark on their runnable commands, and that an
 * exception thrown by a handler ends as a coded JSON error. The first test works on a tree of its
 * own. The second drives Execute and Main on the process-wide root, so it captures the real
 * descriptors and afterwards resets the options, UI and emitter; the command it adds stays in that
 * root.
 */
#include "cli/root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <new>
#include <sstream>

#include "cli/events.h"
#include "cli/options.h"
#include "lib/json.h"
#include "ui/global.h"

namespace cli {
namespace {

// Every runnable command in one subtree: the group itself has no handler.
std::unique_ptr<lib::cmd::Command> Group(const std::string& name) {
  auto g = std::make_unique<lib::cmd::Command>(name, "A group");
  for (const char* sub : {"list", "show"}) {
    auto c = std::make_unique<lib::cmd::Command>(sub, "A command");
    c->run = [](lib::cmd::Command&, const lib::cmd::Args&) { return lib::Error(); };
    g->Add(std::move(c));
  }
  return g;
}

TEST(Root, PlatformGroupsAddedAfterTheFrameSupportJSON) {
  auto root = NewRoot();
  std::vector<std::unique_ptr<lib::cmd::Command>> groups;
  groups.push_back(Group("org"));
  groups.push_back(Group("project"));
  addPlatformGroups(*root, std::move(groups));

  for (const char* group : {"org", "project"}) {
    lib::cmd::Command* g = root->FindChild(group);
    ASSERT_NE(g, nullptr) << group;
    EXPECT_EQ(g->annotations.count("supports_json"), 0u) << group << " has no handler";
    for (lib::cmd::Command* c : g->Commands()) {
      if (!c->Runnable()) continue;
      EXPECT_EQ(c->annotations["supports_json"], "true") << c->CommandPath();
    }
  }
  // The frame's own commands keep what registration gave them.
  lib::cmd::Command* start = root->FindChild("mock")->FindChild("start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->annotations.count("supports_json"), 0u);
  EXPECT_EQ(root->FindChild("version")->annotations["supports_json"], "true");
}

// Standard output and error of the process, captured into files for one call.
class Captured {
 public:
  Captured() {
    // Text still buffered from before would otherwise land in the capture files.
    std::fflush(nullptr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    ::dup2(::fileno(out_), 1);
    ::dup2(::fileno(err_), 2);
  }
  // Covers a failed ASSERT, which returns from the test before the explicit Restore.
  ~Captured() { Restore(); }
  void Restore() {
    // Restore sets -1 when it is done, so the destructor's second call does nothing.
    if (saved_out_ < 0) return;
    // Pushes buffered output into the capture files while the descriptors still point there.
    std::fflush(nullptr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  static std::string Read(std::FILE* f) {
    // The duplicated descriptors share one file offset, which the captured writes have left at the
    // end.
    std::rewind(f);
    std::string s;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
    return s;
  }
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;

 private:
  int saved_out_ = -1, saved_err_ = -1;
};

TEST(Main, AnExceptionBecomesACodedInternalError) {
  std::string out;
  int code = 0;
  {
    Captured cap;
    ASSERT_EQ(Execute({"version", "-q"}), 0);  // builds the process's root
    auto boom = std::make_unique<lib::cmd::Command>("boom", "Throws");
    boom->run = [](lib::cmd::Command&, const lib::cmd::Args&) -> lib::Error { throw std::bad_alloc(); };
    RootCommand()->Add(std::move(boom));
    // Writable arrays, because argv is a char**. The --json flag makes the failure come out as an
    // envelope on standard output, where the test parses it.
    char prog[] = "tessarin", word[] = "boom", json[] = "--json";
    char* argv[] = {prog, word, json, nullptr};
    code = Main(3, argv);
    cap.Restore();
    out = Captured::Read(cap.out_);
  }
  Opts() = {};
  ui::SetCurrent(nullptr);
  SetEmitter(nullptr);

  EXPECT_EQ(code, 1);
  auto env = lib::json::Parse(out);
  ASSERT_TRUE(env) << out;
  EXPECT_EQ((*env)["error_code"], "KQ-CLI-INTERNAL");
  EXPECT_EQ((*env)["exit_code"], 1);
  // Main catches std::bad_alloc on its own and passes this fixed text instead of what().
  EXPECT_EQ((*env)["detail"], "out of memory");
}

}  // namespace
}  // namespace cli
