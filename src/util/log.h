#pragma once
// The process logger: levels, named fields, text or one JSON object per line, on standard output.
// Thread-safe: every line is formatted and written under one mutex.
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

struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, RawJson>;
  std::string key;
  Value value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  Field(std::string k, RawJson v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const quivra::Error& e);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Field(std::string k, I v) : key(std::move(k)) {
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
// Logs at fatal level and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view m, Fields f = {});

}  // namespace quivra::log
