// Helpers of the check, approval, prompt and hook tests (test code only): a scanner
// that finds the literal values of a table, a clock the test moves, and the event log
// read back as JSON lines.
#pragma once

#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "guard/check_hook.h"
#include "guard/data.h"
#include "guard/event.h"
#include "guard/testutil.h"
#include "lib/json.h"
#include "lib/testutil.h"
#include "lib/timefmt.h"

namespace guard::testing {

// A hook payload bent by one to four random edits (a byte replaced, a run removed, a
// byte inserted), drawn from the characters that decide how JSON reads.
inline std::string Bend(std::string p, std::mt19937& rng) {
  static const std::string alphabet = "{}[]\",:\\0123456789abc ntrufl\xff\xc3";
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !p.empty(); ++e) {
    std::size_t at = rng() % p.size();
    switch (rng() % 3) {
      case 0: p[at] = alphabet[rng() % alphabet.size()]; break;
      case 1: p.erase(at, 1 + rng() % 8); break;
      default: p.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
    }
  }
  return p;
}

struct FakeFind {
  std::string value;
  std::string kind;
  std::string category;
};

// The values the fake scanner knows; each occurrence is one finding, in text order.
inline const std::vector<FakeFind>& FakeFinds() {
  static const std::vector<FakeFind> finds = {
      {"AKIAIOSFODNN7EXAMPLE", "aws_access_key", "secret"},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123456789", "github_token", "secret"},
      {"Zq8pX2vLm4Rt7Wn1Ks9Bd3Hf6Jy0Tc5", "high_entropy", "secret"},
      {"bob@example.com", "email", "personal"},
      {"ann@corp.example", "email", "personal"},
      {"+1 415 555 0100", "phone", "personal"},
  };
  return finds;
}

inline std::vector<Finding> FakeScan(std::string_view text) {
  std::vector<Finding> out;
  for (const FakeFind& f : FakeFinds()) {
    for (std::size_t at = text.find(f.value); at != std::string_view::npos; at = text.find(f.value, at + 1)) {
      out.push_back({f.kind, f.category, at, at + f.value.size(), f.value});
    }
  }
  std::sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return a.Start < b.Start; });
  return out;
}

inline lib::Time At(std::int64_t unix_seconds, std::int64_t nanos = 0) { return lib::Time::FromUnix(unix_seconds, nanos); }

// A clock that answers what the test sets.
struct TestClock {
  lib::Time now = At(1'800'000'000);
  Clock fn() {
    return [this] { return now; };
  }
};

// The event log's lines as JSON values.
inline std::vector<lib::json::Value> Events(const std::string& home) {
  std::vector<lib::json::Value> out;
  std::string text = lib::testing::ReadText(EventsPath(home));
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    auto v = lib::json::Parse(std::string_view(text).substr(i, nl - i));
    EXPECT_TRUE(v) << text.substr(i, nl - i);
    if (v) out.push_back(*v);
    i = nl + 1;
  }
  return out;
}

// Writes the user's rules file under home.
inline void WriteRules(const std::string& home, const std::string& yaml) {
  WriteFile(home + "/.tessarin/guard/rules.yaml", yaml);
}

// Keeps the session-facts derivation as it was, and puts it back when it ends.
class SavedFacts {
 public:
  SavedFacts() = default;
  ~SavedFacts() { FactsDerivation() = saved_; }
  SavedFacts(const SavedFacts&) = delete;
  SavedFacts& operator=(const SavedFacts&) = delete;

 private:
  Derivation saved_ = FactsDerivation();
};

// A derivation that records "session/tool_use_id" of every ask reported to it.
class RecordedFacts : SavedFacts {
 public:
  RecordedFacts() {
    FactsDerivation() = [this](const std::string&, const std::string& s, const std::string& id, const lib::Time&) {
      derived.push_back(s + "/" + id);
    };
  }
  std::vector<std::string> derived;
};

}  // namespace guard::testing
