// The telemetry credential, its paths, the owner-only atomic write and the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "agentenv/agentenv.h"
#include "lib/files.h"
#include "lib/queue.h"
#include "secretfile/secretfile.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoratelemetry {

namespace {

// LockCredential and WritePrivate both create this directory before they touch the file.
// "a/t.json" gives "a" and a bare "t.json" gives "."; "/t.json" needs its own case, since cutting
// at slash 0 would leave an empty path.
std::string DirPart(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A variable set to the empty string counts as unset. Only the variable's value passes through
// ExpandHome; the fallback is appended to home as it stands, so it must begin with a slash.
std::string FromEnv(std::string_view name, const std::string& home, const char* fallback) {
  const agentenv::Lookup& look = agentenv::ProcessLookup();
  std::optional<std::string> v = look ? look(name) : std::nullopt;
  if (v && !v->empty()) return ExpandHome(*v, home);
  return home + fallback;
}

// The lock's open file; closing it releases the flock.
struct HeldLock {
  int fd = -1;
  ~HeldLock() { Release(); }
  // Safe to call again: the first call sets fd to -1, so a later call or the destructor returns at
  // once and cannot close a descriptor number that has since been reused.
  void Release() {
    if (fd < 0) return;
    (void)::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
  }
};

}  // namespace

// An absent key and a value of another type both read as the empty string, so a caller cannot tell
// them apart here.
std::string Credential::Text(const char* key) const {
  auto it = members_.find(key);
  if (it == members_.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

std::vector<std::string> Credential::Texts(const char* key) const {
  std::vector<std::string> out;
  auto it = members_.find(key);
  if (it == members_.end() || !it->second.is_array()) return out;
  for (const lib::json::Value& e : it->second) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string Credential::RefreshToken() const { return Text("refresh_token"); }
std::string Credential::APIBase() const { return Text("api_base"); }
std::string Credential::OrgID() const { return Text("org_id"); }
std::string Credential::CredentialID() const { return Text("credential_id"); }
std::vector<std::string> Credential::Agents() const { return Texts("agents"); }
std::vector<std::string> Credential::SettingsKeys() const { return Texts("claude_settings_keys"); }

std::string ExpandHome(std::string_view path, const std::string& home) {
  if (path == "~") return home;
  // Dropping only the tilde keeps the slash: with home "/h", "~/c/t.json" becomes "/h/c/t.json". A
  // form such as "~bob/t.json" is returned unchanged.
  if (path.starts_with("~/")) return home + std::string(path.substr(1));
  return std::string(path);
}

std::string CredentialPath(const std::string& home) {
  return FromEnv("VELMORA_TELEMETRY_CREDENTIALS", home, "/.config/velmora/telemetry.json");
}

std::string ArmPath(const std::string& home) { return FromEnv("VELMORA_ARM_FILE", home, "/.claude/velmora-arm.json"); }

lib::Result<Credential> LoadCredential(const std::string& path) {
  auto text = secretfile::ReadPrivate(path, kCredentialLimit);
  if (!text) return lib::Fail(text.error());
  lib::json::ParseOptions po;
  // Numbers keep their written text, so a load followed by a save does not reshape values this
  // code never looks at, such as a trailing zero or a very long integer.
  po.keep_number_text = true;
  auto v = lib::json::Parse(*text, po);
  if (!v) return lib::Fail(lib::Wrap(path + " is not valid JSON: " + v.error().Message(), v.error()));
  if (v->is_null()) return lib::Fail(lib::Err(path + " is not a JSON object"));
  if (!v->is_object()) {
    return lib::Fail(lib::Err(path + " is not valid JSON: cannot read " + lib::json::KindOf(*v) + " as an object"));
  }
  lib::json::Map members;
  for (auto& [k, val] : v->items()) members.insert_or_assign(k, std::move(val));
  // What goes into a header or an address is checked here, where its file is known:
  // a rotation would otherwise send the rest of a damaged file and write it back.
  for (const char* key : {"access_token", "refresh_token", "api_base", "org_id", "credential_id"}) {
    auto it = members.find(key);
    // Only strings are judged; a missing key or a value of another type passes, and Text later
    // reads it as empty.
    if (it != members.end() && it->second.is_string() && !httpc::HeaderSafe(it->second.get_ref<const std::string&>())) {
      return lib::Fail(DamagedCredentialError(path, key));
    }
  }
  return Credential(std::move(members));
}

std::string DamagedCredentialError::Message() const { return path_ + ": " + key_ + " holds a control character"; }

lib::Result<std::string> EncodeCredential(const Credential& c) {
  return lib::json::Write(lib::json::FromMap(c.Members()), lib::json::kCompact);
}

// Encoding comes first, so a credential that cannot be encoded leaves the file untouched. The lock
// is not taken here: a caller that loads, changes and saves has to hold LockCredential around all
// of it.
lib::Error SaveCredential(const std::string& path, const Credential& c) {
  auto text = EncodeCredential(c);
  if (!text) return text.error();
  return WritePrivate(path, *text);
}

lib::Error WritePrivate(const std::string& path, std::string_view data) {
  if (auto made = secretfile::MkdirAllPrivate(DirPart(path)); !made) return made.error();
  return secretfile::WriteAtomicPrivate(path, data);
}

const lib::Error& ErrLockBusy() {
  static const lib::Error e = lib::Err("the credential is locked by another process");
  return e;
}

// The lock is on a file beside the credential because a save replaces the credential itself, and a
// flock stays with the old file, not the path. At least one attempt is made, so a zero wait means
// a single try, and a free lock is granted even when stop was already requested.
lib::Result<std::function<void()>> LockCredential(std::stop_token stop, const std::string& path,
                                                  std::chrono::milliseconds wait) {
  const auto start = std::chrono::steady_clock::now();
  if (auto made = secretfile::MkdirAllPrivate(DirPart(path)); !made) return lib::Fail(made.error());
  std::string lock = path + ".lock";
  // Owned before the open, so each failure return below closes the descriptor through the
  // destructor.
  auto held = std::make_shared<HeldLock>();
  // O_NOFOLLOW makes the open fail on a link in the lock's place. Without O_CLOEXEC a program
  // started meanwhile would share the open file and could keep the lock after this process ended.
  held->fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (held->fd < 0) return lib::Fail(lib::WrapWith("open " + lock, secretfile::Errno(errno)));
  // Non-blocking, since a blocking flock would leave no chance to look at stop or the time limit.
  // A held lock and an interrupted call are retried; other errors end the wait.
  while (::flock(held->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return lib::Fail(lib::WrapWith("lock " + lock, secretfile::Errno(errno)));
    if (stop.stop_requested()) return lib::Fail(lib::Cancelled());
    // The maximum duration means no limit. The message gives the limit, not the time elapsed: a
    // wait of 1500 ms reads "waited 1.5 s".
    if (wait != std::chrono::milliseconds::max() &&
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) >= wait) {
      return lib::Fail(lib::Wrap(fmt::format("{} (waited {:g} s)", ErrLockBusy().Message(), wait.count() / 1000.0),
                                 ErrLockBusy()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // std::function must be copyable, so its copies share one HeldLock; the lock ends at the first
  // call, or when the last copy is dropped.
  return std::function<void()>([held] { held->Release(); });
}

}  // namespace velmoratelemetry
