#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "util/error.h"
#include "util/format.h"
#include "util/json_writer.h"

namespace quivra::log {
namespace {

std::atomic<Level> g_level{Level::Info};
std::atomic<Format> g_format{Format::kText};
std::mutex g_mu;  // guards g_sink and the calls to it
std::function<void(std::string_view)> g_sink;
thread_local bool t_nonBlocking = false;
thread_local TraceTag t_trace;
std::atomic<bool> g_hasSink{false};  // lets lines for standard output skip g_mu

// Standard output through a buffer. A request logs several lines; writing each at once costs a
// system call apiece, and handing them to another thread costs a wake-up apiece. Lines are appended
// under a short spin lock; whoever appends once the oldest buffered line is kLinger old (or the
// buffer holds a batch) writes the whole buffer, and a background thread writes what a quiet
// moment leaves behind. Lines keep their order; at exit and on a fatal line everything buffered is
// written first, and later lines go out directly.
class StdoutWriter {
 public:
  static StdoutWriter& get() {
    // Never destroyed: threads may still log while the process exits.
    static StdoutWriter* w = [] {
      auto* made = new StdoutWriter();
      std::atexit([] { get().drain(); });
      return made;
    }();
    return *w;
  }

  void add(std::string_view line) {
    lockBuffer();
    if (t_nonBlocking && !direct_ && buf_.size() >= kMaxBuffered) {
      ++dropped_;
      unlockBuffer();
      return;
    }
    // A reader that does not keep up slows the loggers down instead of growing the buffer.
    while (!direct_ && buf_.size() >= kMaxBuffered) {
      unlockBuffer();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lockBuffer();
    }
    if (direct_) {
      unlockBuffer();
      std::lock_guard lk(directMu_);
      return writeOut(line);
    }
    const auto now = Clock::now();
    if (buf_.empty()) oldest_ = now;
    buf_.append(line);
    ++added_;
    if (!t_nonBlocking && !writing_ && (buf_.size() >= kBatch || now - oldest_ >= kLinger)) return writeBuffered();
    unlockBuffer();
  }

  // Returns once every line added before the call is written.
  void flush() {
    lockBuffer();
    const uint64_t target = added_;
    while (writtenUpTo_ < target && !direct_) {
      if (!writing_) {
        writeBuffered();
      } else {
        unlockBuffer();
        std::this_thread::yield();
      }
      lockBuffer();
    }
    unlockBuffer();
  }

  // Writes what is buffered and makes later lines direct. Idempotent.
  void drain() {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    flush();
    std::lock_guard lk(directMu_);
    lockBuffer();
    direct_ = true;
    unlockBuffer();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kBatch = 64 * 1024;
  static constexpr size_t kMaxBuffered = 4 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kLinger{2};
  static constexpr std::chrono::milliseconds kQuietCheck{10};

  StdoutWriter() : thread_([this] { run(); }) {}

  static void writeOut(std::string_view data) {
    if (data.empty()) return;
    std::fwrite(data.data(), 1, data.size(), stdout);
    std::fflush(stdout);
  }

  // The buffer's lock is held for a copy only; a spin keeps the threads that log out of the kernel.
  void lockBuffer() {
    for (int spins = 0; bufferLock_.test_and_set(std::memory_order_acquire); ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
  void unlockBuffer() { bufferLock_.clear(std::memory_order_release); }

  // Called with the buffer locked and nobody writing; returns with it unlocked. One writer at a
  // time keeps the batches in order.
  void writeBuffered() {
    std::string out;
    out.swap(buf_);
    buf_.swap(spare_);
    const uint64_t upTo = added_;
    if (dropped_ > 0) {
      out += "log: " + std::to_string(dropped_) + " lines dropped while the log output was slow\n";
      dropped_ = 0;
    }
    writing_ = true;
    unlockBuffer();
    writeOut(out);
    out.clear();
    lockBuffer();
    writing_ = false;
    writtenUpTo_ = upTo;
    if (out.capacity() > spare_.capacity() && out.capacity() <= kBatch * 2) spare_.swap(out);
    unlockBuffer();
  }

  void run() {
    std::unique_lock lk(mu_);
    while (!wake_.wait_for(lk, kQuietCheck, [&] { return stop_; })) {
      lockBuffer();
      if (!writing_ && !buf_.empty() && Clock::now() - oldest_ >= kLinger) writeBuffered();
      else unlockBuffer();
    }
  }

  std::atomic_flag bufferLock_ = ATOMIC_FLAG_INIT;  // guards the members up to writtenUpTo_
  std::string buf_;
  std::string spare_;  // an empty buffer with room, swapped in after each write
  Clock::time_point oldest_;  // when the first line of buf_ came
  uint64_t added_ = 0;        // lines buffered so far
  uint64_t writtenUpTo_ = 0;  // of those, written
  uint64_t dropped_ = 0;      // lines of non-blocking threads dropped since the last write
  bool writing_ = false;
  bool direct_ = false;

  std::mutex directMu_;  // orders direct writes
  std::mutex mu_;        // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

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

// One form for text and JSON lines: RFC 3339 with milliseconds and the zone.
std::string TimeText() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // Breaking a time down takes the C library's time-zone lock; every line of the same second on
  // this thread shares one breakdown.
  struct Second {
    std::time_t secs = -1;
    std::string date;   // 2006-01-02T15:04:05
    std::string zone;   // +07:00
  };
  thread_local Second cached;
  if (cached.secs != secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    cached.date = buf;
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &tm);
    std::string_view z = zone;  // +0700 → +07:00
    cached.zone = z.size() == 5 ? std::string(z.substr(0, 3)) + ":" + std::string(z.substr(3)) : std::string(z);
    cached.secs = secs;
  }
  std::string out = cached.date;
  out += '.';
  if (ms < 100) out += ms < 10 ? "00" : "0";
  out += std::to_string(ms);
  out += cached.zone;
  return out;
}

// Console decoration ("➔ 🚀  Quivra server is running") stays out of JSON lines: a leading run of
// non-ASCII symbols and the spaces after them.
std::string_view Undecorated(std::string_view m) {
  size_t i = 0;
  while (i < m.size() && (static_cast<unsigned char>(m[i]) >= 0x80 || m[i] == ' ')) ++i;
  return i < m.size() ? m.substr(i) : m;
}

bool NeedsQuotes(std::string_view s) {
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
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
          if (NeedsQuotes(x)) out += Quote(x);
          else out += x;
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
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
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

Field::Field(std::string_view k, const quivra::Error& e) : key(k), value(std::string(e.message())) {}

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
  g_hasSink = static_cast<bool>(g_sink);
}

void Write(Level level, std::string_view message, Fields fields) {
  if (!Enabled(level)) return;
  Format f = g_format;
  // Each thread formats into a buffer of its own, kept between lines.
  thread_local std::string line;
  line.clear();
  if (line.capacity() > 64 * 1024) line.shrink_to_fit();
  if (f == Format::kJson) {
    line += "{\"level\":\"";
    line += LevelName(level);
    line += "\",\"time\":";
    AppendJsonString(line, TimeText(), false);
    for (const auto& fl : fields) {
      line += ',';
      AppendJsonString(line, fl.key, false);
      line += ':';
      AppendJson(line, fl.value);
    }
    if (t_trace.set) {
      line += ",\"trace_id\":\"";
      line.append(t_trace.id, sizeof t_trace.id);
      line += '"';
    }
    line += ",\"message\":";
    AppendJsonString(line, Undecorated(message), false);
    line += "}\n";
  } else {
    line += TimeText();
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
    if (t_trace.set) {
      line += " trace=";
      line.append(t_trace.id, 8);
    }
    line += '\n';
  }
  {
    std::unique_lock lock(g_mu, std::defer_lock);
    if (g_hasSink.load(std::memory_order_acquire)) lock.lock();
    if (lock.owns_lock() && g_sink) {
      g_sink(line);
      return;
    }
  }
  StdoutWriter::get().add(line);
}

void Flush() {
  StdoutWriter::get().flush();
  std::fflush(stdout);
}

void SetNonBlockingThread() { t_nonBlocking = true; }

TraceTag CurrentTraceTag() { return t_trace; }

TraceTag ExchangeTraceTag(TraceTag tag) {
  TraceTag old = t_trace;
  t_trace = tag;
  return old;
}

TraceScope::TraceScope(std::string_view traceId) {
  TraceTag tag;
  if (traceId.size() == sizeof tag.id) {
    traceId.copy(tag.id, sizeof tag.id);
    tag.set = true;
  }
  previous_ = ExchangeTraceTag(tag);
}

TraceScope::~TraceScope() { ExchangeTraceTag(previous_); }

std::string ShortId(std::string_view id) { return std::string(id.substr(0, 8)); }

void Fatal(std::string_view m, Fields f) {
  Write(Level::Fatal, m, f);
  StdoutWriter::get().drain();
  std::fflush(stdout);
  _exit(1);
}

}  // namespace quivra::log
