// Helpers of the facts package's tests (test code only): a temporary home with facts
// turned on, the expected hashes computed with OpenSSL's own HMAC (not the package's),
// and the files the hooks leave read back.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "facts/derive.h"
#include "facts/state.h"
#include "lib/json.h"
#include "lib/testutil.h"
#include "lib/timefmt.h"

namespace facts::testing {

inline const std::string kSalt(64, 'a');

// The first 32 hex digits of HMAC-SHA-256 keyed with key over data.
inline std::string ExpectedMac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 16; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

inline std::string ExpectedCallHash(const std::string& tool, const std::string& canonical_input) {
  return ExpectedMac(kSalt, std::string("call\0", 5) + tool + std::string(1, '\0') + canonical_input);
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A home whose consent and salt turn facts on, with the budgets made generous for a
// loaded machine and put back afterwards.
class FactsHome {
 public:
  explicit FactsHome(const std::string& consent = R"({"tier":2,"version":2,"at":"2026-01-01T00:00:00Z"})") {
    if (!consent.empty()) WriteFile(dir.path() / ".tessarin/guard/consent.json", consent);
    WriteFile(dir.path() / ".tessarin/guard/facts.salt", kSalt);
    CurrentBudgets().event = std::chrono::seconds(30);
    CurrentBudgets().finish = std::chrono::seconds(30);
  }
  ~FactsHome() { CurrentBudgets() = saved_; }
  FactsHome(const FactsHome&) = delete;
  FactsHome& operator=(const FactsHome&) = delete;

  std::string str() const { return dir.str(); }
  std::string guard() const { return dir.str() + "/.tessarin/guard"; }
  std::string session(const std::string& id) const { return guard() + "/facts/" + id + ".jsonl"; }

  lib::testing::TempDir dir;

 private:
  Budgets saved_ = CurrentBudgets();
};

// The JSON lines of a file, one value each; a line that is not JSON fails the test.
inline std::vector<lib::json::Value> JsonLines(const std::string& path) {
  std::vector<lib::json::Value> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto v = lib::json::Parse(line);
    EXPECT_TRUE(v) << line;
    if (v) out.push_back(*v);
  }
  return out;
}

// The files of a directory (names only), sorted; empty when it does not exist.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// 2026-01-01T12:00:00Z plus seconds.
inline lib::Time At(double seconds) {
  auto whole = static_cast<std::int64_t>(seconds);
  return lib::Time::FromUnix(1767268800 + whole, static_cast<std::int64_t>((seconds - whole) * 1e9));
}

inline Micro M(const std::string& kind, double at) {
  Micro m;
  m.kind = kind;
  m.ts = At(at);
  return m;
}

}  // namespace facts::testing
