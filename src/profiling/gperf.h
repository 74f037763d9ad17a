// gperftools, loaded on first use.
#pragma once

#include <functional>
#include <string>

#include "lib/error.h"

namespace profiling::gperf {

struct CpuProfiler {
  int (*start)(const char* fname);
  void (*stop)();
};

// libprofiler's entry points, or why it cannot be loaded.
lib::Result<const CpuProfiler*> Cpu();

struct HeapProfiler {
  void (*start)(const char* prefix);
  void (*stop)();
  char* (*profile)();  // GetHeapProfile: malloc'ed text, freed by the caller
  int (*running)();
};

// tcmalloc's heap profiler when tcmalloc is the process's allocator (linked in or
// LD_PRELOADed); never loaded here, since switching allocators in a running process
// would hand glibc's blocks to tcmalloc.
lib::Result<const HeapProfiler*> Heap();

// Runs f with standard error sent nowhere: the profiler libraries write their own notes
// there ("PROFILE: interrupts/evictions/bytes = ...", "Starting tracking the heap"),
// and the run reports its profiles in its own words only.
void Quietly(const std::function<void()>& f);

// One CPU profile at a time, whether from --cpu-profile or the HTTP server.
bool TryAcquireCpu();
void ReleaseCpu();

}  // namespace profiling::gperf
