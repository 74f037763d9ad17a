/*
 * Starts and stops the profiling of one run. Start fills a shared Session step by step and returns
 * a hook that calls Session::Stop; a step that fails calls Session::Abandon instead, which undoes
 * the earlier ones without a report. CPU and heap data come from the profilers reached through
 * gperf, while Trace writes its own JSON through a descriptor the Session owns. The CPU profiler
 * is shared with the HTTP server, so it has to be acquired before it is started and released after
 * it is stopped. The two rates are process-wide and outlast the session.
 */
#include "profiling/profiling.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "proc/proc.h"
#include "profiling/gperf.h"
#include "profiling/server.h"

namespace profiling {
namespace {

// Atomic because the index page reads them on a connection thread while Start may still be storing
// them.
std::atomic<int> g_block_rate{0};
std::atomic<int> g_mutex_fraction{0};

lib::Error ErrnoError() { return lib::Err(std::strerror(errno)); }

// Creates or truncates path for writing, owner-only.
lib::Result<int> CreateOwnerOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return lib::Fail(lib::Err(fmt::format("open {}: {}", path, std::strerror(errno))));
  // An existing file keeps its old mode through O_CREAT; profiles stay private.
  if (::fchmod(fd, 0600) != 0) {
    // The message is built before close, which may overwrite errno.
    lib::Error e = lib::Err(fmt::format("chmod {}: {}", path, std::strerror(errno)));
    ::close(fd);
    return lib::Fail(e);
  }
  return fd;
}

// Loops because write may take only part of the data: if 4 of 10 bytes are accepted, the view
// drops those 4 and the next call offers the other 6. A call interrupted by a signal is repeated,
// and empty data succeeds without a call.
lib::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError();
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Seconds and microseconds as one number, so that two readings can be subtracted: 2 s and 500000
// us give 2500000.
double Micros(const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec); }

// The trace of a run in the trace-event JSON format (chrome://tracing, Perfetto): the
// run as one span on the main thread, with the CPU time and peak memory it used.
class Trace {
 public:
  // Writes the head, which leaves the event array and the outer object open; the file is valid
  // JSON only after Finish has added the last event and the closing brackets. The descriptor stays
  // the caller's, also on failure.
  static lib::Result<std::unique_ptr<Trace>> Open(int fd) {
    std::unique_ptr<Trace> t(new Trace(fd));
    ::getrusage(RUSAGE_SELF, &t->start_usage_);
    t->pid_ = ::getpid();
    // On Linux the main thread's id equals the process id; called from another thread, the two
    // would differ.
    t->tid_ = static_cast<long>(::syscall(SYS_gettid));
    std::string head = fmt::format(
        "{{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n"
        "{{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":{0},\"tid\":{1},\"args\":{{\"name\":\"tessarin\"}}}},\n"
        "{{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":{0},\"tid\":{1},\"args\":{{\"name\":\"main\"}}}}",
        t->pid_, t->tid_);
    if (lib::Error e = WriteAll(fd, head)) return lib::Fail(e);
    return t;
  }

  // Adds the run as one complete event that starts at 0 and lasts as long as the object has lived,
  // so 1.5 s gives a dur of 1500000. The leading comma joins it to the two events of the head.
  // Call it once, after Open has succeeded.
  lib::Error Finish() {
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
    rusage end;
    ::getrusage(RUSAGE_SELF, &end);
    // The CPU times are differences from the reading taken in Open, but ru_maxrss is the peak of
    // the whole process, in KiB on Linux.
    std::string tail = fmt::format(
        ",\n{{\"name\":\"run\",\"cat\":\"tessarin\",\"ph\":\"X\",\"ts\":0,\"dur\":{},\"pid\":{},\"tid\":{},"
        "\"args\":{{\"user_cpu_us\":{:.0f},\"system_cpu_us\":{:.0f},\"max_rss_kib\":{}}}}}\n]}}\n",
        elapsed.count(), pid_, tid_, Micros(end.ru_utime) - Micros(start_usage_.ru_utime),
        Micros(end.ru_stime) - Micros(start_usage_.ru_stime), end.ru_maxrss);
    return WriteAll(fd_, tail);
  }

 private:
  explicit Trace(int fd) : fd_(fd), start_(std::chrono::steady_clock::now()) {}
  // Borrowed: StopTrace closes it after Finish.
  int fd_;
  // A steady clock, so a change of the system time cannot distort the duration.
  std::chrono::steady_clock::time_point start_;
  rusage start_usage_{};
  long pid_ = 0;
  long tid_ = 0;
};

// Everything the stop hook needs; the hook runs its steps once.
struct Session {
  // A copy, since the hook may run after the caller's Options are gone.
  Options opts;
  // Borrowed from the caller of Start, so the writer must outlive the hook.
  lib::Writer* err = nullptr;
  std::unique_ptr<Server> server;
  int cpu_fd = -1;            // the open CPU profile file, while profiling
  int trace_fd = -1;          // the open trace file
  std::unique_ptr<Trace> trace;
  std::string heap_dir;       // tcmalloc's own periodic dumps go here, and are removed
  bool heap_started = false;
  // Set by Stop and Abandon; it makes a second hook call return at once and keeps the destructor
  // from undoing anything again.
  bool stopped = false;

  // A hook dropped without running still releases what it holds.
  ~Session() {
    if (!stopped) Abandon();
  }

  // Stops the profiler before releasing it, or a server request could acquire it while this
  // profile still runs. An unset cpu_fd means that this session has no claim to give back.
  void StopCpu(bool report) {
    if (cpu_fd < 0) return;
    if (auto cpu = gperf::Cpu()) gperf::Quietly([&] { (*cpu)->stop(); });
    gperf::ReleaseCpu();
    ::close(cpu_fd);
    cpu_fd = -1;
    if (report) proc::TryWritef(*err, "CPU profile written to {}\n", opts.cpu_profile);
  }

  // Must run before StopHeap, because the profile can be taken only from a running profiler. The
  // file is created first, so a profiler that is unavailable leaves an empty file and a message
  // with the reason.
  void WriteHeap() {
    if (opts.mem_profile.empty()) return;
    auto fd = CreateOwnerOnly(opts.mem_profile);
    if (!fd) {
      proc::TryWritef(*err, "failed to create heap profile file: {}\n", fd.error().Message());
      return;
    }
    lib::Error e;
    auto heap = gperf::Heap();
    if (!heap) {
      e = heap.error();
    } else if (!heap_started || !(*heap)->running()) {
      e = lib::Err("the heap profiler did not start");
    } else {
      // The profiler returns NUL-terminated text that the caller has to free.
      char* p = (*heap)->profile();
      if (p == nullptr) {
        e = lib::Err("the heap profiler returned nothing");
      } else {
        e = WriteAll(*fd, p);
        std::free(p);
      }
    }
    // A failed close can report a delayed write error, so it counts as a failure, but it does not
    // replace an earlier error.
    if (::close(*fd) != 0 && !e) e = ErrnoError();
    if (e) {
      proc::TryWritef(*err, "failed to write heap profile: {}\n", e.Message());
    } else {
      proc::TryWritef(*err, "Heap profile written to {}\n", opts.mem_profile);
    }
  }

  void StopHeap() {
    if (heap_started) {
      if (auto heap = gperf::Heap()) gperf::Quietly([&] { (*heap)->stop(); });
      heap_started = false;
    }
    if (!heap_dir.empty()) {
      std::error_code ec;
      // The error_code form keeps a failed removal from throwing out of the hook or the
      // destructor.
      std::filesystem::remove_all(heap_dir, ec);
      heap_dir.clear();
    }
  }

  void StopTrace(bool report) {
    if (trace_fd < 0) return;
    // trace is null when the descriptor was handed over but Trace::Open failed; then there is only
    // the descriptor to close.
    lib::Error e = trace ? trace->Finish() : lib::Error();
    trace.reset();
    ::close(trace_fd);
    trace_fd = -1;
    if (!report) return;
    if (e) {
      proc::TryWritef(*err, "failed to write trace: {}\n", e.Message());
    } else {
      proc::TryWritef(*err, "Trace written to {}\n", opts.trace_profile);
    }
  }

  // The stop hook: CPU, heap, trace, in that order; then the server.
  void Stop() {
    if (stopped) return;
    stopped = true;
    StopCpu(true);
    WriteHeap();
    StopHeap();
    StopTrace(true);
    if (server) server->Stop();
  }

  // Undoes a start that failed half-way: nothing is written or reported.
  void Abandon() {
    stopped = true;
    StopCpu(false);
    StopHeap();
    StopTrace(false);
    if (server) server->Stop();
  }
};

lib::Error StartHeap(Session& s) {
  auto heap = gperf::Heap();
  if (!heap) return heap.error();
  if ((*heap)->running()) return {};
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessarin-heap-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return ErrnoError();
  // Recorded before the profiler starts, so that StopHeap removes the directory. mkdtemp has
  // replaced the X characters in tmpl with the real name.
  s.heap_dir = tmpl;
  gperf::Quietly([&] { (*heap)->start((tmpl + "/heap").c_str()); });
  s.heap_started = true;
  return {};
}

}  // namespace

int BlockProfileRate() { return g_block_rate.load(); }
int MutexProfileFraction() { return g_mutex_fraction.load(); }

lib::Result<Endpoint> ParsePprofAddr(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return lib::Fail(lib::Error(AddrError(fmt::format("invalid --pprof-addr \"{}\": {}", addr, why))));
  };
  std::string_view host, port;
  if (addr.starts_with("[")) {
    size_t close = addr.find(']');
    // With "]" as the last character, substr gives an empty view, so "[::1]" without a port is
    // refused here.
    if (close == std::string_view::npos || addr.substr(close + 1, 1) != ":") return bad("expected [host]:port");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("expected host:port");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    // "::1:6060" splits into "::1" and "6060"; the colon left in the host shows that the brackets
    // are missing.
    if (host.find(':') != std::string_view::npos) return bad("an IPv6 host goes in brackets, as in [::1]:6060");
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first character that is not a digit, so the test of end refuses "80x";
  // a number too large for int is reported in ec.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return bad("the port must be a number from 0 to 65535");
  }
  Endpoint ep;
  ep.port = p;
  in_addr v4;
  in6_addr v6;
  std::string h(host);
  if (h == "localhost") {
    ep.host = "127.0.0.1";
  } else if (::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) {
    ep.host = h;
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
    ep.host = h;
    ep.ipv6 = true;
  } else {
    return bad("the profiling server listens only on a loopback address (127.0.0.1, ::1 or localhost), "
               "because its pages have no authentication");
  }
  return ep;
}

lib::Result<StopHook> Start(const Options& opts, lib::Writer& err) {
  auto session = std::make_shared<Session>();
  session->opts = opts;
  session->err = &err;

  // 1. The profiling server. A bad address is the caller's mistake and stops the run;
  // a failure to listen is only reported.
  if (opts.pprof) {
    auto ep = ParsePprofAddr(opts.pprof_addr);
    if (!ep) return lib::Fail(ep.error());
    auto server = Server::Listen(*ep);
    if (!server) {
      proc::TryWritef(err, "pprof server error: {}\n", server.error().Message());
    } else {
      // With port 0 the system picks the port, and the message names the one it chose.
      proc::TryWritef(err, "pprof HTTP server listening on {}\n",
                      ep->port == 0 ? (*server)->Address() : opts.pprof_addr);
      (*server)->Serve();
      session->server = std::move(*server);
    }
  }

  // 2-3. Recorded for the index page; there is nothing to sample them with here.
  if (opts.block_profile_rate > 0) g_block_rate.store(opts.block_profile_rate);
  if (opts.mutex_profile_fraction > 0) g_mutex_fraction.store(opts.mutex_profile_fraction);

  // 4. CPU profile.
  if (!opts.cpu_profile.empty()) {
    auto fd = CreateOwnerOnly(opts.cpu_profile);
    if (!fd) {
      session->Abandon();
      return lib::Fail(lib::Wrap("failed to create cpu profile: " + fd.error().Message(), fd.error()));
    }
    // The order of the tests matters: a claim is taken only when the library is there, and given
    // back only when start refuses. The "already in use" branch must not release, because the
    // claim belongs to someone else.
    lib::Error start_error;
    auto cpu = gperf::Cpu();
    if (!cpu) {
      start_error = cpu.error();
    } else if (!gperf::TryAcquireCpu()) {
      start_error = lib::Err("cpu profiling already in use");
    } else if (!(*cpu)->start(opts.cpu_profile.c_str())) {
      gperf::ReleaseCpu();
      start_error = lib::Err("the profiler did not start");
    }
    if (start_error) {
      ::close(*fd);
      session->Abandon();
      return lib::Fail(lib::Wrap("failed to start cpu profiling: " + start_error.Message(), start_error));
    }
    // Set only after a successful start, because StopCpu takes it as proof of a running profiler
    // and a held claim.
    session->cpu_fd = *fd;
    proc::TryWritef(err, "CPU profiling started, writing to {}\n", opts.cpu_profile);
  }

  // The heap profiler must run from the start to see the run's allocations; when it
  // cannot, the stop hook says why.
  if (!opts.mem_profile.empty()) (void)StartHeap(*session);

  // 5. Trace.
  if (!opts.trace_profile.empty()) {
    auto fd = CreateOwnerOnly(opts.trace_profile);
    if (!fd) {
      session->Abandon();
      return lib::Fail(lib::Wrap("failed to create trace file: " + fd.error().Message(), fd.error()));
    }
    // Handed over before Trace::Open, so that Abandon closes it if the head cannot be written.
    session->trace_fd = *fd;
    auto trace = Trace::Open(*fd);
    if (!trace) {
      session->Abandon();
      return lib::Fail(lib::Wrap("failed to start trace: " + trace.error().Message(), trace.error()));
    }
    session->trace = std::move(*trace);
    proc::TryWritef(err, "Execution trace started, writing to {}\n", opts.trace_profile);
  }

  // std::function needs a copyable callable, hence the shared pointer: copies of the hook act on
  // one Session, and dropping the last copy unused abandons it.
  return StopHook([session] { session->Stop(); });
}

}  // namespace profiling
