#pragma once
// The process logger: levels, named fields, text or one JSON object per line, on standard output.
// Thread-safe: lines are formatted by the calling thread and written in order by one writer.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace quivra {
class Error;
}

namespace quivra::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Fatal, Panic };

// A JSON text to be embedded as is in JSON output (and printed verbatim in text output).
struct RawJson {
  std::string text;
};

// A named value of one line. Fields only live as the argument list of one logging call, so text
// values are viewed, not copied: a temporary string lives until the call returns.
struct Field {
  using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool, RawJson, std::string>;
  std::string_view key;
  Value value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  Field(std::string_view k, RawJson v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, const quivra::Error& e);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Field(std::string_view k, I v) : key(k) {
    if constexpr (std::is_signed_v<I>) value = static_cast<int64_t>(v);
    else value = static_cast<uint64_t>(v);
  }
};

using Fields = std::initializer_list<Field>;

enum class Format {
  kText,          // start-up form: time of day
  kTextFullTime,  // full date and time on every line
  kJson,          // one JSON object per line
};

void SetLevel(Level level);
Level GetLevel();
void SetFormat(Format format);
Format GetFormat();
bool Enabled(Level level);

// Parse a level name (case-insensitive; "warning" means warn). Returns false for unknown names.
bool ParseLevel(std::string_view name, Level* out);
std::string_view LevelName(Level level);

// Replace where lines go (tests); nullptr restores standard output.
void SetSink(std::function<void(std::string_view line)> sink);

void Write(Level level, std::string_view message, Fields fields = {});
inline void Trace(std::string_view m, Fields f = {}) { Write(Level::Trace, m, f); }
inline void Debug(std::string_view m, Fields f = {}) { Write(Level::Debug, m, f); }
inline void Info(std::string_view m, Fields f = {}) { Write(Level::Info, m, f); }
inline void Warn(std::string_view m, Fields f = {}) { Write(Level::Warn, m, f); }
inline void Err(std::string_view m, Fields f = {}) { Write(Level::Error, m, f); }
// Standard-output lines are written by a background thread shortly after they are logged; Flush
// returns once every line logged before the call is written.
void Flush();
// Marks the calling thread as one that must never wait for log output (an io thread): its lines
// are left to other threads to write, and dropped (and counted in a later line) while the
// buffer is full because the output is slow.
void SetNonBlockingThread();

// The first characters of an identifier that grants access (a session id): enough to tell
// sessions apart in a log, not enough to use one.
std::string ShortId(std::string_view id);

// The trace a thread (or a fiber: the run loops carry it across switches) is serving. Lines
// logged meanwhile carry its id: the field "trace_id" in JSON, a short "trace=" suffix in text.
struct TraceTag {
  char id[32] = {};
  bool set = false;
};
TraceTag CurrentTraceTag();
// Installs `tag` for the calling thread and returns the one it replaces.
TraceTag ExchangeTraceTag(TraceTag tag);

// Tags the calling thread's lines with a trace id (32 hex digits) until it ends; an id of another
// length leaves the lines untagged.
class TraceScope {
 public:
  explicit TraceScope(std::string_view traceId);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  TraceTag previous_;
};


// Logs at fatal level and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view m, Fields f = {});

}  // namespace quivra::log
