#include "sandbox/parse_arena.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quivra::sandbox {
namespace {

// Every block starts with this header, arena block or not, so that free and realloc know where a
// block came from without looking it up.
struct alignas(16) Header {
  uint32_t sizeClass;  // kLarge: from the C library
  uint32_t unused;
  size_t capacity;     // usable bytes after the header
};
static_assert(sizeof(Header) == 16);

constexpr uint32_t kLarge = UINT32_MAX;
// Size classes: 16 to 256 bytes in steps of 16 (the parser's nodes and links are of a few such
// sizes), then powers of two up to 32 KB.
constexpr uint32_t kFineClasses = 16;
constexpr uint32_t kClasses = kFineClasses + 7;
constexpr size_t kMaxSmall = 32 * 1024;

constexpr size_t classSize(uint32_t cls) {
  return cls < kFineClasses ? 16 * (cls + 1) : size_t{256} << (cls - kFineClasses + 1);
}
static_assert(classSize(kClasses - 1) == kMaxSmall);

uint32_t classFor(size_t size) {
  if (size <= 256) return size == 0 ? 0 : static_cast<uint32_t>((size - 1) / 16);
  uint32_t cls = kFineClasses;
  while (classSize(cls) < size) ++cls;
  return cls;
}
constexpr size_t kFirstChunk = 256 * 1024;                  // kept between scopes
constexpr size_t kMaxChunk = 4 * 1024 * 1024;

[[noreturn]] void outOfMemory(size_t size) {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", size);
  std::abort();
}

struct Chunk {
  Chunk* next;
  size_t size;  // bytes after this header
};

struct FreeBlock {
  FreeBlock* next;
};

struct Arena {
  Chunk* chunks = nullptr;  // newest first; the last one is the first chunk, kept
  char* cursor = nullptr;
  char* end = nullptr;
  FreeBlock* freeLists[kClasses] = {};
  bool active = false;
  long liveLarge = 0;  // large blocks made in this scope and not yet freed

  ~Arena() {
    while (chunks) {
      Chunk* next = chunks->next;
      std::free(chunks);
      chunks = next;
    }
  }

  void addChunk(size_t atLeast) {
    size_t size = chunks ? std::min(chunks->size * 2, kMaxChunk) : kFirstChunk;
    if (size < atLeast) size = atLeast;
    auto* c = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + size + 15));
    if (!c) outOfMemory(size);
    c->next = chunks;
    c->size = size;
    chunks = c;
    auto base = reinterpret_cast<uintptr_t>(c + 1);
    cursor = reinterpret_cast<char*>((base + 15) & ~uintptr_t{15});
    end = reinterpret_cast<char*>(c + 1) + size;
  }

  void* take(uint32_t cls) {
    if (FreeBlock* b = freeLists[cls]) {
      freeLists[cls] = b->next;
      return b;
    }
    size_t need = sizeof(Header) + (classSize(cls));
    if (static_cast<size_t>(end - cursor) < need) addChunk(need + 16);
    auto* h = reinterpret_cast<Header*>(cursor);
    cursor += need;
    h->sizeClass = cls;
    h->capacity = classSize(cls);
    return h + 1;
  }

  void give(Header* h) {
    auto* b = reinterpret_cast<FreeBlock*>(h + 1);
    b->next = freeLists[h->sizeClass];
    freeLists[h->sizeClass] = b;
  }

  // Drops every block; keeps the first chunk for the next scope.
  void reset() {
    while (chunks && chunks->next) {
      Chunk* next = chunks->next;
      std::free(chunks);
      chunks = next;
    }
    if (chunks) {
      auto base = reinterpret_cast<uintptr_t>(chunks + 1);
      cursor = reinterpret_cast<char*>((base + 15) & ~uintptr_t{15});
      end = reinterpret_cast<char*>(chunks + 1) + chunks->size;
    }
    std::memset(freeLists, 0, sizeof(freeLists));
    liveLarge = 0;
  }
};

thread_local Arena tArena;

void* allocate(size_t size) {
  Arena& a = tArena;
  if (a.active && size <= kMaxSmall) return a.take(classFor(size));
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!h) outOfMemory(size);
  h->sizeClass = kLarge;
  h->capacity = size;
  if (a.active) ++a.liveLarge;
  return h + 1;
}

void release(void* p) {
  if (!p) return;
  Header* h = static_cast<Header*>(p) - 1;
  Arena& a = tArena;
  if (h->sizeClass == kLarge) {
    if (a.active) --a.liveLarge;
    std::free(h);
  } else if (a.active) {
    a.give(h);
  }
  // An arena block freed outside its scope belongs to memory the scope already dropped.
}

void* tsMalloc(size_t size) { return allocate(size); }

void* tsCalloc(size_t count, size_t size) {
  if (size && count > SIZE_MAX / size) outOfMemory(SIZE_MAX);
  void* p = allocate(count * size);
  std::memset(p, 0, count * size);
  return p;
}

void* tsRealloc(void* p, size_t size) {
  if (!p) return allocate(size);
  Header* h = static_cast<Header*>(p) - 1;
  if (size <= h->capacity) return p;
  if (h->sizeClass == kLarge && size > kMaxSmall) {
    auto* grown = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
    if (!grown) outOfMemory(size);
    grown->capacity = size;
    return grown + 1;
  }
  void* fresh = allocate(size);
  std::memcpy(fresh, p, h->capacity);
  release(p);
  return fresh;
}

void installAllocator() {
  static std::once_flag once;
  std::call_once(once, [] { ts_set_allocator(tsMalloc, tsCalloc, tsRealloc, release); });
}

}  // namespace

ParseScope::ParseScope() {
  installAllocator();
  tArena.active = true;
}

ParseScope::~ParseScope() {
  tArena.active = false;
  tArena.reset();
}

bool ParseScope::NeedsExplicitFree() const { return tArena.liveLarge != 0; }

size_t ParseScope::ThreadArenaBytes() {
  size_t total = 0;
  for (Chunk* c = tArena.chunks; c; c = c->next) total += c->size;
  return total;
}

}  // namespace quivra::sandbox
