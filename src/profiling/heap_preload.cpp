/*
 * Restarts the program with tcmalloc preloaded when a heap profile is wanted and the allocator is
 * another one. The first process saves its LD_PRELOAD in the environment, sets a mark and replaces
 * itself by exec. The second finds the mark, restores the environment and then either has the
 * profiler or reports an error, so there is no third start. Each outside effect goes through a
 * table of functions that can be replaced.
 */
#include "profiling/heap_preload.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "proc/proc.h"
#include "profiling/gperf.h"

namespace profiling {
namespace {

// The LD_PRELOAD of the first process, so that the second can put it back; absent
// when the first had none.
constexpr const char* kSavedPreload = "TESSARIN_HEAP_SAVED_LD_PRELOAD";
// tcmalloc's own notes on standard error ("Starting tracking the heap") are quiet in
// the second process; the mark says whether PERFTOOLS_VERBOSE was ours to set.
constexpr const char* kOwnVerbose = "verbose";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool IsRegularFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// libtcmalloc.so.4 beside the C library, where the system's package puts it.
std::optional<std::string> FindTcmalloc() {
  std::vector<std::string> dirs;
  Dl_info info{};
  // Asks which loaded object contains free, whose directory is the first place to look.
  if (::dladdr(reinterpret_cast<void*>(&::free), &info) != 0 && info.dli_fname != nullptr) {
    std::string dir = std::filesystem::path(info.dli_fname).parent_path().string();
    dirs.push_back(dir);
    // Where /lib is a link to /usr/lib, the loader may report /lib/x86_64-linux-gnu while the
    // package uses the /usr form.
    if (dir.starts_with("/lib")) dirs.push_back("/usr" + dir);
  }
  for (const char* d : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/local/lib"}) dirs.push_back(d);
  for (const std::string& d : dirs) {
    std::string p = d + "/libtcmalloc.so.4";
    if (IsRegularFile(p)) return p;
  }
  return std::nullopt;
}

lib::Result<std::vector<std::string>> CommandLine() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lib::Fail(lib::Err(std::string("read /proc/self/cmdline: ") + std::strerror(errno)));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> args;
  // Each argument ends with a zero byte, and empty arguments are kept: a, two zero bytes, b and a
  // zero byte give a, an empty string and b.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) return lib::Fail(lib::Err("read /proc/self/cmdline: empty"));
  return args;
}

lib::Error Exec(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> v;
  // execv wants non-const pointers but does not change the strings.
  for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  // exec discards the stdio buffers, so pending output has to be written first.
  std::fflush(nullptr);
  ::execv(program.c_str(), v.data());
  return lib::Err("start " + program + ": " + std::strerror(errno));
}

// Keeps an unset variable apart from an empty one, which matters when LD_PRELOAD is put back.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The second process: the environment back as the first process had it.
void RestoreEnvironment(const std::string& mark) {
  if (auto saved = Env(kSavedPreload)) {
    ::setenv("LD_PRELOAD", saved->c_str(), 1);
  } else {
    ::unsetenv("LD_PRELOAD");
  }
  if (mark == kOwnVerbose) ::unsetenv("PERFTOOLS_VERBOSE");
  ::unsetenv(kSavedPreload);
  ::unsetenv(kHeapPreloadMark);
}

}  // namespace

// One table for the whole process, returned by reference so that entries can be replaced before
// PrepareHeapProfile runs.
HeapPreloadSeams& HeapPreload() {
  static HeapPreloadSeams s{
      .heap_profiler_loaded = [] { return gperf::Heap().has_value(); },
      .sanitized = kSanitized,
      .find_tcmalloc = FindTcmalloc,
      .executable = [] { return proc::ExecutableLookup()(); },
      .arguments = CommandLine,
      .exec = Exec,
  };
  return s;
}

lib::Error PrepareHeapProfile() {
  HeapPreloadSeams& s = HeapPreload();
  const std::optional<std::string> mark = Env(kHeapPreloadMark);
  // Done before any return, so that later children do not inherit the preload. The mark was copied
  // above because this removes it.
  if (mark) RestoreEnvironment(*mark);
  if (s.heap_profiler_loaded()) return {};
  // Trying again would give the same result and restart without end.
  if (mark) return lib::Err("tcmalloc was preloaded, but its heap profiler is not in the process");
  if (s.sanitized) return lib::Err("heap profiles need tcmalloc as the allocator, which a sanitizer build cannot use");
  std::optional<std::string> lib_path = s.find_tcmalloc();
  if (!lib_path) {
    return lib::Err("heap profiles need tcmalloc (libtcmalloc.so.4, from the gperftools runtime), which is not installed");
  }
  // Everything that can fail is fetched before the environment is touched, so these returns have
  // nothing to undo.
  auto program = s.executable();
  if (!program) return program.error();
  auto argv = s.arguments();
  if (!argv) return argv.error();

  const std::optional<std::string> preload = Env("LD_PRELOAD");
  // A value the user has set is left alone, and the mark records which case it was so that the
  // second process removes only our own.
  const bool own_verbose = !Env("PERFTOOLS_VERBOSE");
  ::setenv(kHeapPreloadMark, own_verbose ? kOwnVerbose : "1", 1);
  // Left unset when there was no preload, which RestoreEnvironment takes as the sign to remove
  // LD_PRELOAD. An existing list is kept behind tcmalloc, as in /usr/lib/libtcmalloc.so.4:/x/y.so.
  if (preload) ::setenv(kSavedPreload, preload->c_str(), 1);
  ::setenv("LD_PRELOAD", (preload && !preload->empty() ? *lib_path + ":" + *preload : *lib_path).c_str(), 1);
  if (own_verbose) ::setenv("PERFTOOLS_VERBOSE", "-1", 1);

  lib::Error e = s.exec(*program, *argv);
  // Still here: the new start failed; this process goes on as it was.
  RestoreEnvironment(own_verbose ? kOwnVerbose : "1");
  // Getting here is a failure even if exec gave no error, so the caller never takes it for
  // success.
  return e ? e : lib::Err("the program did not start again");
}

}  // namespace profiling
