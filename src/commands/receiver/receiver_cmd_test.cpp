/*
 * Checks the receiver's end-of-run document, its banner, the writer that turns exports into
 * events, and the step that takes --format ndjson as the receiver's output format. Output goes to
 * in-memory writers and is compared as text or parsed back from JSON. The current UI and the
 * global options belong to the whole process, so a test that changes them puts the former value
 * back. lib::Error is true on failure, so ASSERT_FALSE around a write means it worked.
 */
#include "commands/receiver/receiver_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/root.h"
#include "cli/options.h"
#include "cli/prerun.h"
#include "ui/doc_testutil.h"
#include "ui/global.h"

namespace receivercmd {
using namespace cli;
namespace {

using ui::testing::Plain;

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ReceiverStatsDocTest, LevelFollowsErrors) {
  // Duplicates do not lower the level: 3 received, 1 duplicate and 0 errors is OK, while 2 errors
  // give Warn even with nothing received.
  ui::Doc clean = receiverStatsDoc(3, 1, 0);
  ASSERT_NE(clean.blocks[0].As<ui::Outcome>(), nullptr);
  EXPECT_EQ(clean.blocks[0].As<ui::Outcome>()->level, ui::Level::OK);
  EXPECT_EQ(receiverStatsDoc(0, 0, 2).blocks[0].As<ui::Outcome>()->level, ui::Level::Warn);
  std::string text = Plain(clean);
  EXPECT_THAT(text, HasSubstr("Receiver stopped"));
  EXPECT_THAT(text, HasSubstr("Received     3"));
  EXPECT_THAT(text, HasSubstr("Duplicates   1"));
  EXPECT_THAT(text, HasSubstr("Errors       0"));
}

// Runs with the process's UI replaced (or removed) and restores it afterwards.
class UISwap {
 public:
  // SetCurrent returns the UI it replaces, so one call both installs `u` and keeps the old one;
  // nullptr leaves the process without a UI.
  explicit UISwap(std::unique_ptr<ui::UI> u) : saved_(ui::SetCurrent(std::move(u))) {}
  ~UISwap() { ui::SetCurrent(std::move(saved_)); }

 private:
  std::shared_ptr<ui::UI> saved_;
};

TEST(ReceiverBannerTest, PlainLinesWithoutUI) {
  UISwap none(nullptr);
  lib::cmd::Command c("receiver", "");
  lib::StringWriter out, err;
  c.SetOut(&out);
  c.SetErr(&err);
  printReceiverBanner(c, "http://0.0.0.0:8787", "kq_x", "exports", "ndjson", true);
  EXPECT_EQ(err.str(),
            "Tessarin receiver\n"
            "  Endpoint:  http://0.0.0.0:8787/v1/zxi/import\n"
            "  Token:     kq_x\n"
            "  Output:    exports/\n"
            "  Format:    ndjson\n"
            "  Gzip:      enabled\n"
            "\n"
            "Waiting for exports... (Press Ctrl+C to stop)\n");
  EXPECT_EQ(out.str(), "");
  err.clear();
  // An empty `out` reads as stdout with no slash after it, and gzip off drops its row instead of
  // printing a disabled one.
  printReceiverBanner(c, "http://h:1", "t", "", "json", false);
  EXPECT_THAT(err.str(), HasSubstr("  Output:    stdout\n  Format:    json\n\nWaiting"));
}

TEST(ReceiverBannerTest, DocumentThroughTheUI) {
  lib::StringWriter out, err;
  lib::cmd::Command c("receiver", "");
  {
    // The block ends the swap before the checks, and the writers are declared outside it so that
    // they outlive the UI printing to them.
    UISwap u(std::make_unique<ui::UI>(out, err, true, false, false));
    printReceiverBanner(c, "http://127.0.0.1:9000", "kq_tok", "", "json", false);
  }
  EXPECT_THAT(out.str(), HasSubstr("Tessarin receiver"));
  EXPECT_THAT(out.str(), HasSubstr("waiting for exports \xc2\xb7 Ctrl+C to stop"));
  EXPECT_THAT(out.str(), HasSubstr("http://127.0.0.1:9000/v1/zxi/import"));
  EXPECT_THAT(out.str(), HasSubstr("kq_tok"));
  EXPECT_THAT(out.str(), HasSubstr("stdout"));
  EXPECT_THAT(out.str(), Not(HasSubstr("Gzip")));
  EXPECT_THAT(out.str(), HasSubstr("Add Destination"));
  EXPECT_EQ(err.str(), "");

  lib::StringWriter qout, qerr;
  {
    // The fourth argument is the quiet switch; the UI is otherwise built as the one above.
    UISwap quiet(std::make_unique<ui::UI>(qout, qerr, true, true, false));
    printReceiverBanner(c, "http://127.0.0.1:9000", "kq_tok", "", "json", true);
  }
  EXPECT_EQ(qout.str() + qerr.str(), "") << "quiet shows no banner";
}

receiver::ZXIExport Sample(std::string id) {
  receiver::ZXIExport e;
  e.schema = "tessarin.zxi.export.v1";
  e.export_id = std::move(id);
  e.device.platform = "ios";
  return e;
}

TEST(EventExportWriterTest, PayloadOrPath) {
  lib::StringWriter events;
  EventEmitter em(events, "tessarin receiver");
  // With no file writer the event has to carry the export itself, under payload, and has no path.
  // The id a<b shows that the character survives the trip through JSON.
  eventExportWriter to_events(nullptr, em);
  ASSERT_FALSE(to_events.Write(Sample("a<b")));
  auto line = lib::json::Parse(events.str());
  ASSERT_TRUE(line) << events.str();
  EXPECT_EQ((*line)["event"], "item");
  EXPECT_EQ((*line)["kind"], "export");
  EXPECT_EQ((*line)["export_id"], "a<b");
  EXPECT_EQ((*line)["payload"]["device"]["platform"], "ios");
  EXPECT_FALSE(line->contains("path"));

  std::string tmpl = (std::filesystem::temp_directory_path() / "recv-cmd-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so it needs the string's own buffer, and `dir` can be
  // taken only afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir = tmpl;
  auto files = receiver::NewFileWriter((dir / "out").string(), "json");
  ASSERT_TRUE(files);
  events.clear();
  eventExportWriter to_files(std::move(*files), em);
  ASSERT_FALSE(to_files.Write(Sample("x/1")));
  auto item = lib::json::Parse(events.str());
  ASSERT_TRUE(item) << events.str();
  // The id x/1 becomes x_1 in the name; a slash left in would point into a subdirectory.
  std::string path = (dir / "out" / "tessarin_export_x_1.json").string();
  EXPECT_EQ((*item)["path"], path);
  EXPECT_FALSE(item->contains("payload"));
  EXPECT_TRUE(std::filesystem::exists(path));

  // A failed write is returned and announces nothing.
  std::filesystem::remove_all(dir / "out");
  { std::ofstream(dir / "out") << "not a directory"; }
  events.clear();
  // A regular file now stands where the output directory was, so the write fails whatever rights
  // the user running the test has.
  EXPECT_TRUE(to_files.Write(Sample("y")));
  EXPECT_EQ(events.str(), "");
  std::filesystem::remove_all(dir);
}

TEST(LegacyReceiverFormatTest, NdjsonMeansOutputFormat) {
  auto root = app::NewRoot();
  lib::cmd::Command* recv = root->FindChild("receiver");
  ASSERT_NE(recv, nullptr);
  lib::cmd::Command* version = root->FindChild("version");
  ASSERT_NE(version, nullptr);
  RootOptions saved = Opts();
  lib::cmd::Flag* of = recv->LocalFlagsOwn().Lookup("output-format");
  ASSERT_NE(of, nullptr);

  Opts().format = "ndjson";
  EXPECT_FALSE(legacyReceiverFormat(*version));
  EXPECT_EQ(Opts().format, "ndjson");

  // On the receiver the value moves over: ndjson goes to the output-format flag, the global format
  // becomes text, and true reports that the case applied.
  EXPECT_TRUE(legacyReceiverFormat(*recv));
  EXPECT_EQ(Opts().format, "text");
  EXPECT_EQ(of->value(), "ndjson");

  // An --output-format the user gave is kept.
  of->reset();
  ASSERT_FALSE(of->set("json"));
  of->changed = true;
  Opts().format = "ndjson";
  EXPECT_TRUE(legacyReceiverFormat(*recv));
  EXPECT_EQ(of->value(), "json");

  Opts().format = "json";
  EXPECT_FALSE(legacyReceiverFormat(*recv));
  EXPECT_EQ(Opts().format, "json");
  of->reset();
  Opts() = saved;
}

}  // namespace
}  // namespace receivercmd
