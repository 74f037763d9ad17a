// Run-time profiling that the hidden profiling flags ask for: a CPU profile and a heap
// profile in the gperftools format, a trace file of the run, and a small profiling HTTP
// server on a loopback address.
//
// Start runs in the root's pre-run and returns the stop hook that the post-run (or the
// failure path) runs once; the hook stops the CPU profile, writes the heap profile,
// finishes the trace, stops the server and reports each step on the error writer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/writer.h"

namespace profiling {

struct Options {
  bool pprof = false;                          // --pprof
  std::string pprof_addr = "127.0.0.1:6060";   // --pprof-addr
  std::string cpu_profile;                     // --cpu-profile
  std::string mem_profile;                     // --mem-profile
  std::string trace_profile;                   // --trace-profile
  int block_profile_rate = 0;                  // --block-profile-rate
  int mutex_profile_fraction = 0;              // --mutex-profile-fraction
};

// Stops what Start started and writes the profiles; runs its steps once, later calls do
// nothing.
using StopHook = std::function<void()>;

// Starts what opts ask for. Messages go to err (best effort). Fails when the CPU
// profile or trace file cannot be created or started ("failed to create cpu profile:
// ...") and, before anything starts, when --pprof is on with an address that is not a
// loopback one (an AddrError). On failure nothing is left running.
lib::Result<StopHook> Start(const Options& opts, lib::Writer& err);

// A --pprof-addr that cannot be used; callers report it as a usage error.
class AddrError : public lib::ErrorImpl {
 public:
  explicit AddrError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// A parsed loopback address.
struct Endpoint {
  std::string host;  // "127.0.0.1", "::1"
  int port = 0;
  bool ipv6 = false;
};

// Parses "host:port" ("[::1]:port" for IPv6). The host must be a loopback address or
// "localhost" (taken as 127.0.0.1): the profiling pages have no authentication.
lib::Result<Endpoint> ParsePprofAddr(std::string_view addr);

// The last rates given; this platform has no blocking or lock-contention profiler, so
// they are only shown on the server's index page.
int BlockProfileRate();
int MutexProfileFraction();

}  // namespace profiling
