/*
 * Stores the limit in an atomic that a detached thread, started by the first accepted
 * SetSoftMemoryLimit call, reads once a second and compares with the resident set.
 */
#include "app/memory_limit.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

// Present when the server is linked with tcmalloc, whose free memory malloc_trim does not reach.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace quivra::app {
namespace {

void ReleaseFreeMemory() {
  malloc_trim(0);
  // The weak symbol's address is null when tcmalloc is not linked, so it is tested before the
  // call.
  if (MallocExtension_ReleaseFreeMemory) MallocExtension_ReleaseFreeMemory();
}

std::atomic<int64_t> g_limit{kNoMemoryLimit};

// The second field of statm counts resident pages; a failed read yields 0, which never exceeds a
// limit and so releases nothing.
int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

void StartMonitor() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int64_t limit = g_limit.load();
        if (limit != kNoMemoryLimit && ResidentBytes() > limit) ReleaseFreeMemory();
      }
    }).detach();
  });
}

}  // namespace

int64_t SetSoftMemoryLimit(int64_t bytes) {
  int64_t previous = g_limit.load();
  if (bytes < 0) return previous;
  g_limit = bytes;
  StartMonitor();
  return previous;
}

int64_t SoftMemoryLimitBytes() { return g_limit.load(); }

}  // namespace quivra::app
