#pragma once
// Bounds that every backend call observes. Set once at start-up from the governance section of
// the configuration; the defaults are stated in the README.
#include <chrono>
#include <cstdint>

namespace quivra::backends {

struct Limits {
  // Deadline of a call whose context carries none (a tool or resource called directly; SDK calls
  // carry the remaining time of their script).
  std::chrono::milliseconds callTimeout{30000};
  // HTTP answers: bytes after decoding, and decoded bytes per received byte of a compressed body.
  uint64_t maxResponseBytes = 16ull << 20;
  uint64_t maxDecompressionRatio = 200;
  // Redirects followed within one origin; redirects to another origin are never followed.
  int maxRedirects = 3;
  // Bytes of file contents one resource read returns (all files of a directory together).
  uint64_t maxResourceBytes = 16ull << 20;
};

}  // namespace quivra::backends
