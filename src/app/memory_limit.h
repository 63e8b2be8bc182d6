#pragma once
// The process-wide soft memory limit.
//
// There is no garbage collector to steer, so the limit is kept by the allocator: a monitor thread
// samples the resident set once a second and, while it is above the limit, asks the allocator to
// hand freed pages back to the system (malloc_trim). Going over the limit never kills the process;
// subsystems that hold caches may read SoftMemoryLimitBytes() to size them.
#include <cstdint>

namespace quivra::app {

inline constexpr int64_t kNoMemoryLimit = INT64_MAX;

// Sets the limit in bytes; a negative value leaves it unchanged. Returns the previous limit
// (kNoMemoryLimit when none was set).
int64_t SetSoftMemoryLimit(int64_t bytes);
int64_t SoftMemoryLimitBytes();

}  // namespace quivra::app
