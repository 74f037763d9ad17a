// A temporary home directory for the tests of this package: HOME points at it, the
// keyring is a fake in memory (or one that hangs), and the keyring's broken mark is clear.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "auth/keyring.h"

namespace auth::testenv {

// The backend's lambdas hold a pointer to this object, so it must outlive every use of them.
// Entries are keyed "service/account", the counters include calls that fail, and the mutex is
// there because a call may run on another thread.
struct MemoryKeyring {
  std::mutex mu;
  std::map<std::string, std::string> entries;
  int sets = 0, gets = 0, dels = 0;
  KeyringBackend Backend() {
    KeyringBackend b;
    b.set = [this](const std::string& s, const std::string& a, const std::string& v) -> lib::Error {
      std::lock_guard l(mu);
      ++sets;
      entries[s + "/" + a] = v;
      return {};
    };
    b.get = [this](const std::string& s, const std::string& a) -> lib::Result<std::string> {
      std::lock_guard l(mu);
      ++gets;
      auto it = entries.find(s + "/" + a);
      if (it == entries.end()) return lib::Fail(ErrKeyringNotFound());
      return it->second;
    };
    b.del = [this](const std::string& s, const std::string& a) -> lib::Error {
      std::lock_guard l(mu);
      ++dels;
      // erase returns the number of entries removed, so 0 becomes ErrKeyringNotFound.
      return entries.erase(s + "/" + a) ? lib::Error() : ErrKeyringNotFound();
    };
    return b;
  }
};

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array.
    char tmpl[] = "/tmp/auth-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    unsetenv("TESSARIN_DISABLE_KEYRING");
    unsetenv("TESSARIN_CI_KEY");
    // Saved before the fake goes in, so that TearDown can put the real backend back.
    saved_keyring_ = Keyring();
    Keyring() = keyring_.Backend();
    KeyringBroken() = false;
    saved_limit_ = KeyringTimeLimit();
  }
  void TearDown() override {
    // Must happen before keyring_ is destroyed, as the fake's lambdas point into it.
    Keyring() = saved_keyring_;
    KeyringBroken() = false;
    KeyringTimeLimit() = saved_limit_;
    setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  std::string Dir() const { return home_ + "/.tessarin"; }
  std::string Path(const std::string& name) const { return Dir() + "/" + name; }
  // A file that can't be opened reads as an empty string, so tests check existence separately.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type bits and keeps the permissions; a missing path gives 0 because
    // st starts zeroed.
    return st.st_mode & 07777;
  }

  std::string home_;
  std::string old_home_;
  MemoryKeyring keyring_;
  KeyringBackend saved_keyring_;
  std::chrono::milliseconds saved_limit_{};
};

}  // namespace auth::testenv
