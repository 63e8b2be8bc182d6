#pragma once
// Memory for one parse. The parser allocates and frees tens of thousands of small blocks for a
// script of a few kilobytes, and freeing the finished tree walks every node again. Inside a
// ParseScope those blocks come from a per-thread arena with size-class free lists, and the end of
// the scope drops them all at once.
#include <cstddef>

namespace quivra::sandbox {

// While alive, the parser's allocations on this thread come from the thread's arena. Scopes do
// not nest. Every parser object allocated inside a scope must be created inside it and must not
// outlive it.
class ParseScope {
 public:
  ParseScope();
  ~ParseScope();
  ParseScope(const ParseScope&) = delete;
  ParseScope& operator=(const ParseScope&) = delete;

  // Large blocks come from the C library and are not dropped with the arena: while any is live,
  // the caller must free its parser objects the normal way before the scope ends.
  bool NeedsExplicitFree() const;

  // Bytes of arena chunks the thread holds (kept between scopes: the first chunk only).
  static size_t ThreadArenaBytes();
};

}  // namespace quivra::sandbox
