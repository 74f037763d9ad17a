/*
 * Finds the gperftools entry points at run time, so the program starts without the libraries. The
 * CPU profiler is loaded from its own library, while the heap profiler is only looked up among the
 * symbols already in the process. Each lookup runs once and its outcome, good or bad, is kept for
 * later calls. A separate atomic flag lets callers claim the CPU profiler, and the lookup itself
 * does not check it.
 */
#include "profiling/gperf.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <mutex>

namespace profiling::gperf {
namespace {

std::atomic<bool> g_cpu_busy{false};

template <class F>
F Symbol(void* handle, const char* name) {
  return reinterpret_cast<F>(::dlsym(handle, name));
}

}  // namespace

lib::Result<const CpuProfiler*> Cpu() {
  static std::once_flag once;
  static CpuProfiler profiler{};
  static std::string error;
  std::call_once(once, [] {
    void* h = nullptr;
    // The versioned name comes first; the plain one is usually present only with development
    // files.
    for (const char* name : {"libprofiler.so.0", "libprofiler.so"}) {
      h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (h != nullptr) break;
      const char* e = ::dlerror();
      error = e ? e : "cannot load libprofiler";
    }
    if (h == nullptr) return;
    profiler.start = Symbol<int (*)(const char*)>(h, "ProfilerStart");
    profiler.stop = Symbol<void (*)()>(h, "ProfilerStop");
    if (profiler.start == nullptr || profiler.stop == nullptr) error = "libprofiler lacks ProfilerStart";
  });
  // Tests the pointers and not the text, because a failed first name leaves its message in error
  // even when the second name loads.
  if (profiler.start == nullptr || profiler.stop == nullptr) return lib::Fail(lib::Err(error));
  return &profiler;
}

lib::Result<const HeapProfiler*> Heap() {
  static std::once_flag once;
  static HeapProfiler profiler{};
  std::call_once(once, [] {
    // RTLD_DEFAULT searches what is already loaded, so nothing is brought in here.
    profiler.start = Symbol<void (*)(const char*)>(RTLD_DEFAULT, "HeapProfilerStart");
    profiler.stop = Symbol<void (*)()>(RTLD_DEFAULT, "HeapProfilerStop");
    profiler.profile = Symbol<char* (*)()>(RTLD_DEFAULT, "GetHeapProfile");
    profiler.running = Symbol<int (*)()>(RTLD_DEFAULT, "IsHeapProfilerRunning");
  });
  if (!profiler.start || !profiler.stop || !profiler.profile || !profiler.running) {
    return lib::Fail(lib::Err(
        "heap profiles need tcmalloc as the allocator (run with LD_PRELOAD=libtcmalloc.so.4, "
        "not in a sanitizer build)"));
  }
  return &profiler;
}

// Points descriptor 2 itself at /dev/null, which also silences writes that bypass stdio. This
// affects the whole process while f runs, and an exception from f would skip the restore.
void Quietly(const std::function<void()>& f) {
  // Text buffered before the call must still reach the real standard error.
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // If either descriptor cannot be had, f still runs, only not silenced.
  if (saved < 0 || null < 0) {
    if (saved >= 0) ::close(saved);
    if (null >= 0) ::close(null);
    f();
    return;
  }
  ::dup2(null, STDERR_FILENO);
  f();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null);
}

bool TryAcquireCpu() {
  bool expected = false;
  // Test and set are one step, so of two simultaneous callers just one gets true. That one must
  // call ReleaseCpu.
  return g_cpu_busy.compare_exchange_strong(expected, true);
}

void ReleaseCpu() { g_cpu_busy.store(false); }

}  // namespace profiling::gperf
