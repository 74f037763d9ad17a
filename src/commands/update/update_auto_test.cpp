/*
 * Checks the text of the `update auto status` document for hand-built facts, without reading real
 * settings or the network. Each check starts from Keyed(), a set of facts that allows automatic
 * installs, changes what it is about, renders the document as plain text and looks for whole rows.
 * The spacing inside the expected rows is part of the check.
 */
#include "commands/update/update_auto.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "ui/doc_testutil.h"

namespace updatecmd {
namespace {

// The baseline: enabled, writable, able to verify and not in CI, with a fixed clock. The state and
// the minimum stay empty, so a test adds only the rows it needs.
AutoStatusFacts Keyed() {
  AutoStatusFacts f;
  f.enabled = {true, "default"};
  f.writable = true;
  f.can_verify = true;
  f.current = "1.2.3";
  f.now = *lib::ParseRFC3339("2026-12-01T12:00:00Z");
  return f;
}

// The time zone is set to UTC first because the rows show local time; otherwise the expected
// "10:00:00 UTC" would depend on the machine.
TEST(UpdateAutoStatus, RowsFollowTheStateAndTheReason) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  AutoStatusFacts f = Keyed();
  f.minimum = "1.3.0";
  f.state.LastCheck = *lib::ParseRFC3339("2026-12-01T10:00:00Z");
  f.state.LatestVerified = "1.2.9";
  f.state.LatestPublishedAt = *lib::ParseRFC3339("2026-11-30T08:00:05Z");
  f.state.LastError = "install 1.2.9: download: SHA-256 mismatch";
  std::string text = ui::testing::Plain(AutoStatusDoc(f));
  for (const char* row : {"Installed with         manual", "Organization minimum   ! 1.3.0 (you are below it)",
                          "Last check             Tue, 01 Dec 2026 10:00:00 UTC",
                          "Latest release         1.2.9, published Mon, 30 Nov 2026 08:00:05 UTC",
                          "Last problem           ! install 1.2.9: download: SHA-256 mismatch",
                          "Installs on its own    yes, minor and patch releases"}) {
    EXPECT_NE(text.find(row), std::string::npos) << row << "\n" << text;
  }
  // A minimum the program meets is shown without a mark; no state, no state rows.
  AutoStatusFacts met = Keyed();
  met.minimum = "1.2.0";
  std::string plain = ui::testing::Plain(AutoStatusDoc(met));
  EXPECT_NE(plain.find("Organization minimum   1.2.0\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Last check"), std::string::npos) << plain;

  // Each case spoils a single fact of the baseline, so the reason in the row can come only from
  // that change.
  struct Case {
    std::function<void(AutoStatusFacts&)> change;
    std::string row;
  } cases[] = {
      {[](AutoStatusFacts& f) { f.writable = false; },
       "no: the binary's directory is not writable; run tessarin update yourself"},
      {[](AutoStatusFacts& f) { f.can_verify = false; }, "no: this build cannot verify releases yet"},
      {[](AutoStatusFacts& f) { f.ci = true; }, "no: running in CI"},
      {[](AutoStatusFacts& f) { f.current = "1.2.3-dev"; }, "no: this is a development build"},
      {[](AutoStatusFacts& f) { f.method = {"homebrew", true, "brew upgrade tessarin"}; },
       "no: a package manager manages this binary"},
      {[](AutoStatusFacts& f) { f.enabled = {false, "TESSARIN_NO_AUTO_UPDATE=1"}; }, "no: auto-update is off"},
  };
  for (const auto& c : cases) {
    AutoStatusFacts g = Keyed();
    c.change(g);
    std::string out = ui::testing::Plain(AutoStatusDoc(g));
    // Three spaces here but four in the rows above: the value column follows the longest label.
    // "Organization minimum" has 20 letters and spaces and "Installs on its own" 19, so without a
    // minimum the column moves left by one.
    EXPECT_NE(out.find("Installs on its own   " + c.row), std::string::npos) << out;
  }
  // The headline must show where the switch was turned off, not just that it is off.
  std::string off = ui::testing::Plain(AutoStatusDoc([] {
    AutoStatusFacts g = Keyed();
    g.enabled = {false, "TESSARIN_NO_AUTO_UPDATE=1"};
    return g;
  }()));
  EXPECT_NE(off.find("Automatic updates off  TESSARIN_NO_AUTO_UPDATE=1"), std::string::npos) << off;
}

}  // namespace
}  // namespace updatecmd
