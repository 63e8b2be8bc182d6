#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/error.h"
#include "util/format.h"
#include "util/json_writer.h"

namespace quivra::log {
namespace {

std::atomic<Level> g_level{Level::Info};
std::atomic<Format> g_format{Format::kText};
std::mutex g_mu;  // guards g_sink and the write itself
std::function<void(std::string_view)> g_sink;

std::string_view ShortName(Level l) {
  switch (l) {
    case Level::Trace: return "TRC";
    case Level::Debug: return "DBG";
    case Level::Info: return "INF";
    case Level::Warn: return "WRN";
    case Level::Error: return "ERR";
    case Level::Fatal: return "FTL";
    case Level::Panic: return "PNC";
  }
  return "???";
}

std::string TimeText(Format f) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // Breaking a time down takes the C library's time-zone lock; every line of the same second on
  // this thread shares one breakdown.
  struct Second {
    std::time_t secs = -1;
    std::string clock;  // 15:04:05
    std::string date;   // 2006-01-02T15:04:05
    std::string zone;   // +07:00
  };
  thread_local Second cached;
  if (cached.secs != secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    cached.clock = buf;
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    cached.date = buf;
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &tm);
    cached.zone = zone;
    if (cached.zone.size() == 5) cached.zone.insert(3, ":");
    cached.secs = secs;
  }
  if (f == Format::kText) return cached.clock;
  std::string out = cached.date;
  out += '.';
  if (ms < 100) out += ms < 10 ? "00" : "0";
  out += std::to_string(ms);
  out += cached.zone;
  return out;
}

bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void AppendText(std::string& out, const Field::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += NeedsQuotes(x) ? Quote(x) : x;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += FormatJsonNumber(x);
        } else if constexpr (std::is_same_v<T, RawJson>) {
          out += x.text;
        } else {
          out += std::to_string(x);
        }
      },
      v);
}

void AppendJson(std::string& out, const Field::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, x, false);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += FormatJsonNumber(x);
        } else if constexpr (std::is_same_v<T, RawJson>) {
          out += x.text.empty() ? "null" : x.text;
        } else {
          out += std::to_string(x);
        }
      },
      v);
}

}  // namespace

Field::Field(std::string k, const quivra::Error& e) : key(std::move(k)), value(e.message()) {}

void SetLevel(Level level) { g_level = level; }
Level GetLevel() { return g_level; }
void SetFormat(Format format) { g_format = format; }
Format GetFormat() { return g_format; }
bool Enabled(Level level) { return level >= g_level.load(); }

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
  }
  return "";
}

bool ParseLevel(std::string_view name, Level* out) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "warning") lower = "warn";
  for (int i = 0; i <= static_cast<int>(Level::Panic); ++i) {
    if (LevelName(static_cast<Level>(i)) == lower) {
      *out = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void Write(Level level, std::string_view message, Fields fields) {
  if (!Enabled(level)) return;
  Format f = g_format;
  std::string line;
  line.reserve(128);
  if (f == Format::kJson) {
    line += "{\"level\":\"";
    line += LevelName(level);
    line += "\",\"time\":";
    AppendJsonString(line, TimeText(f), false);
    for (const auto& fl : fields) {
      line += ',';
      AppendJsonString(line, fl.key, false);
      line += ':';
      AppendJson(line, fl.value);
    }
    line += ",\"message\":";
    AppendJsonString(line, message, false);
    line += "}\n";
  } else {
    line += TimeText(f);
    line += ' ';
    line += ShortName(level);
    line += ' ';
    line += message;
    for (const auto& fl : fields) {
      line += ' ';
      line += fl.key;
      line += '=';
      AppendText(line, fl.value);
    }
    line += '\n';
  }
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Fatal(std::string_view m, Fields f) {
  Write(Level::Fatal, m, f);
  std::fflush(stdout);
  _exit(1);
}

}  // namespace quivra::log
