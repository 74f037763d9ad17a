/*
 * Runs the stream writer against an in-memory string and the file writer against real files in
 * temporary directories. The exports come from one fixed JSON text with the id put in afterwards,
 * since the id decides the file name. Two tests put their own function in place of the write call
 * under the file writer, one to make it fail part way and one to hold it. A lib::Error is true
 * when it holds an error, so ASSERT_FALSE around a Write asserts success.
 */
#include "receiver/writers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "lib/files.h"
#include "lib/text.h"

namespace receiver {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "receiver-test-XXXXXX").string();
    // mkdtemp puts the final name into the string's own buffer, so the path is taken from `tmpl`
    // only after the call succeeds.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal through `ec`; an exception leaving
    // a destructor would end the test program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ZXIExport Sample(std::string id) {
  auto e = ParseExport(R"({"schema":"tessarin.zxi.export.v1","created_at_utc":"2026-03-01T10:00:00Z",
    "range":{"from_utc":"a","to_utc":"b"},"device":{"platform":"ios","app_version":"1"},
    "summaries":[{"id":"s","type":"t","timestamp":"x","data":{"score":1.0}}],"insights":[]})");
  // The text has no export_id; setting it after parsing lets an id such as " ../x " reach the
  // writer exactly as given.
  e->export_id = std::move(id);
  return *e;
}

TEST(SanitizeExportIDTest, Table) {
  struct Case {
    const char* id;
    const char* want;
  };
  // Replacement comes before the trimming of dots: "./.." first becomes "._..", and losing the
  // dots at both ends leaves "_".
  const Case cases[] = {
      {" ../x ", "_x"},
      {"...", "unknown"},
      {"   ", "unknown"},
      {"", "unknown"},
      {"caf\xc3\xa9", "caf_"},           // one "_" for the accented letter, not one per byte
      {"a\xff" "b", "a_b"},               // an invalid byte counts as one character
      {"ok-ID_1.2", "ok-ID_1.2"},
      {"a/b", "a_b"},
      {"a:b", "a_b"},
      {"..", "unknown"},
      {"./..", "_"},
      {".hidden.", "hidden"},
      {"a b\tc", "a_b_c"},
      {"\xf0\x9f\x98\x80x", "_x"},        // an emoji is one character
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeExportID(c.id), c.want) << lib::Quote(c.id);
}

TEST(StdoutWriterTest, NdjsonLinesAndIndentedBlocks) {
  lib::StringWriter out;
  auto nd = NewStdoutWriter(out, "ndjson");
  ASSERT_FALSE(nd->Write(Sample("one")));
  ASSERT_FALSE(nd->Write(Sample("two")));
  std::string text = out.str();
  // Two exports give two line feeds, so neither record has one inside, although the text they were
  // parsed from spans several lines.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_THAT(text, ::testing::StartsWith(R"({"schema":"tessarin.zxi.export.v1","export_id":"one",)"));
  // The input's 1.0 comes back as 1 because the writer encodes the decoded record again.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("data":{"score":1}}],"insights":[]})"
                                         "\n"));

  lib::StringWriter pretty;
  auto js = NewStdoutWriter(pretty, "json");
  ASSERT_FALSE(js->Write(Sample("one")));
  EXPECT_THAT(pretty.str(), ::testing::StartsWith("{\n  \"schema\": \"tessarin.zxi.export.v1\",\n"));
  EXPECT_THAT(pretty.str(), ::testing::HasSubstr("  \"insights\": []\n}\n"));
  EXPECT_FALSE(js->Close());
}

TEST(FileWriterTest, OneFilePerIdInsideTheDirectory) {
  TempDir tmp;
  // Neither "a" nor "b" exists yet, so the writer has to create the parent as well as the
  // directory itself.
  fs::path dir = tmp.path() / "a" / "b";
  auto w = NewFileWriter(dir.string(), "ndjson");
  ASSERT_TRUE(w) << w.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  ASSERT_FALSE((*w)->Write(Sample(" ../x ")));
  // The id is trimmed to "../x", becomes ".._x" and loses its leading dots; the remaining "_x"
  // follows the underscore that ends the fixed prefix, hence two in a row.
  fs::path file = dir / "tessarin_export__x.json";
  EXPECT_EQ((*w)->PathFor(" ../x "), file.string());
  std::string text = ReadAll(file);
  EXPECT_THAT(text, ::testing::StartsWith("{\"schema\""));
  EXPECT_NE(text.back(), '\n') << "a file holds one line without a final line feed";
  EXPECT_FALSE(fs::exists(tmp.path() / "a" / "x")) << "nothing leaves the directory";

  // Ids that differ only in replaced characters share a file; the later one wins.
  ASSERT_FALSE((*w)->Write(Sample("p/q")));
  auto later = Sample("p:q");
  later.device.platform = "android";
  ASSERT_FALSE((*w)->Write(later));
  EXPECT_THAT(ReadAll(dir / "tessarin_export_p_q.json"), ::testing::HasSubstr("\"export_id\":\"p:q\""));
  int files = 0;
  for (auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file();
  // One file for " ../x " and one shared by "p/q" and "p:q"; a leftover temporary file would raise
  // the count.
  EXPECT_EQ(files, 2);
}

TEST(FileWriterTest, IndentedFileAndNoWriteThroughALink) {
  TempDir tmp;
  auto w = NewFileWriter(tmp.path().string(), "json");
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Write(Sample("id")));
  std::string text = ReadAll(tmp.path() / "tessarin_export_id.json");
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"schema\""));
  EXPECT_THAT(text, ::testing::EndsWith("}"));

  fs::path victim = tmp.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  // The link sits at the very path the writer derives from the id "link", so the write meets it
  // there and must fail, leaving the target's content alone.
  fs::create_symlink(victim, tmp.path() / "tessarin_export_link.json");
  lib::Error err = (*w)->Write(Sample("link"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failed to write file: open "));
  EXPECT_EQ(ReadAll(victim), "keep");
}

// A re-delivery that fails part way (a full disk) must not cost the copy stored before.
TEST(FileWriterTest, FailedRewriteKeepsTheStoredExport) {
  TempDir tmp;
  auto w = NewFileWriter(tmp.path().string(), "json");
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Write(Sample("again")));
  const fs::path file = tmp.path() / "tessarin_export_again.json";
  const std::string stored = ReadAll(file);
  ASSERT_FALSE(stored.empty());

  bool wrote_some = false;
  // The first call really writes up to 16 bytes and reports that short count, so the writer has to
  // call again for the rest; that second call fails as a full disk would. The failure thus comes
  // when the new content is partly on disk.
  lib::ScopedFileWriteCall failing([&wrote_some](int fd, const void* data, std::size_t size) -> ssize_t {
    if (wrote_some) {
      errno = ENOSPC;
      return -1;
    }
    wrote_some = true;
    return ::write(fd, data, std::min<std::size_t>(size, 16));
  });
  ZXIExport changed = Sample("again");
  // The new content must differ from the stored one, or a wrongly replaced file would pass the
  // comparison below.
  changed.device.platform = "android";
  lib::Error err = (*w)->Write(changed);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failed to write file: write "));
  EXPECT_EQ(ReadAll(file), stored);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tessarin_export_again.json"}) << "no temporary file is left";
}

// One slow request (a slow disk) must not hold up the others: only the renames are
// ordered, so a second export lands while the first is still being written.
TEST(FileWriterTest, ASlowWriteDoesNotHoldUpOtherExports) {
  TempDir tmp;
  auto w = NewFileWriter(tmp.path().string(), "ndjson");
  ASSERT_TRUE(w);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  lib::ScopedFileWriteCall slow([&](int fd, const void* data, std::size_t size) -> ssize_t {
    // Both writing threads may come through here; the atomic exchange lets exactly one of them see
    // true, so one write is held and `entered` is set once, as a second set_value would throw.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return ::write(fd, data, size);
  });
  auto slow_write = std::async(std::launch::async, [&] { return (*w)->Write(Sample("slow")); });
  // The second write may start only once the first is known to be held; otherwise the quick export
  // could be the one that gets stuck.
  entered.get_future().wait();
  auto quick_write = std::async(std::launch::async, [&] { return (*w)->Write(Sample("quick")); });
  const bool quick_done = quick_write.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before the assertion, which returns from the test on failure: the futures from
  // std::async wait for their tasks when destroyed, and the held write would then never end.
  release.set_value();
  ASSERT_TRUE(quick_done) << "the second export waited for the first";
  EXPECT_FALSE(quick_write.get());
  EXPECT_FALSE(slow_write.get());
  EXPECT_THAT(ReadAll(tmp.path() / "tessarin_export_quick.json"), ::testing::HasSubstr("\"export_id\":\"quick\""));
  EXPECT_THAT(ReadAll(tmp.path() / "tessarin_export_slow.json"), ::testing::HasSubstr("\"export_id\":\"slow\""));
}

// Handing the writer the compact text the server made already stores what encoding the
// export itself would store, in either format (the indented one cannot use that text).
TEST(FileWriterTest, PreEncodedTextStoresTheSameFile) {
  for (const char* format : {"ndjson", "json"}) {
    // The same id gives the same file name, so each writer needs a directory of its own.
    TempDir a, b;
    auto by_export = NewFileWriter(a.path().string(), format);
    auto by_text = NewFileWriter(b.path().string(), format);
    ASSERT_TRUE(by_export && by_text);
    const ZXIExport e = Sample("same");
    std::string compact;
    // For "ndjson" this text is stored as it is; for "json" WriteEncoded ignores it and encodes
    // the export again with indentation.
    ASSERT_FALSE(AppendExport(compact, e, lib::json::kCompact));
    ASSERT_FALSE((*by_export)->Write(e));
    ASSERT_FALSE((*by_text)->WriteEncoded(e, compact));
    const std::string name = "tessarin_export_same.json";
    EXPECT_EQ(ReadAll(b.path() / name), ReadAll(a.path() / name)) << format;
  }
}

TEST(FileWriterTest, DirectoryThatCannotBeMade) {
  TempDir tmp;
  fs::path blocker = tmp.path() / "file";
  { std::ofstream(blocker) << "x"; }
  // The parent exists but is a regular file, so the walk down the path stops there with "not a
  // directory" before it tries to create "sub".
  auto w = NewFileWriter((blocker / "sub").string(), "json");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(), ::testing::StartsWith("failed to create output directory: mkdir "));
}

}  // namespace
}  // namespace receiver
