/*
 * Tests the logger in two ways. The first tests route lines into a string through a sink and check
 * the text form, the JSON form and the level filter. The last one sets no sink and redirects file
 * descriptor 1 to a temporary file, so that lines from several threads take the real path to
 * standard output. Sink, format and level are global to the process, so each test must leave them
 * at their defaults.
 */
#include "util/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"

namespace quivra {
namespace {

// Collects log lines for one test. The sink holds a pointer to this object, so the destructor
// removes it before text goes away, then restores format and level for the tests that follow.
struct Capture {
  std::string text;
  Capture() { log::SetSink([this](std::string_view l) { text += l; }); }
  ~Capture() {
    log::SetSink(nullptr);
    log::SetFormat(log::Format::kText);
    log::SetLevel(log::Level::Info);
  }
};

TEST(LogTest, TextAndJsonLines) {
  Capture c;
  log::Info("Handling request", {{"method", "POST"}, {"port", 8080}, {"ok", true}, {"error", Error("bad thing")}});
  // A value is quoted only when it needs it: POST stays bare, while "bad thing" contains a space.
  EXPECT_NE(c.text.find(" INF Handling request method=POST port=8080 ok=true error=\"bad thing\"\n"),
            std::string::npos) << c.text;
  // One timestamp form for text and JSON lines: 2026-01-02T15:04:05.123+00:00
  EXPECT_TRUE(std::regex_search(c.text, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d INF )")))
      << c.text;
  c.text.clear();
  log::SetFormat(log::Format::kJson);
  log::Info("➔ 🚀  Quivra server is running");
  // The JSON message loses the arrow, the emoji and the spaces that lead the logged text.
  EXPECT_NE(c.text.find(",\"message\":\"Quivra server is running\"}"), std::string::npos) << c.text;
  EXPECT_TRUE(std::regex_search(c.text, std::regex(R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d")")))
      << c.text;
  log::SetFormat(log::Format::kText);
  c.text.clear();
  log::SetFormat(log::Format::kJson);
  // RawJson is inserted as it is, so the object appears nested and not as an escaped string. Level
  // and time open the line, and the message closes it after the fields.
  log::Warn("x", {{"n", 1.5}, {"raw", log::RawJson{"{\"a\":1}"}}});
  EXPECT_EQ(c.text.rfind("{\"level\":\"warn\",\"time\":", 0), 0u) << c.text;
  EXPECT_NE(c.text.find(",\"n\":1.5,\"raw\":{\"a\":1},\"message\":\"x\"}\n"), std::string::npos) << c.text;
}

TEST(LogTest, LevelFilterAndParse) {
  Capture c;
  log::SetLevel(log::Level::Warn);
  log::Info("hidden");
  EXPECT_TRUE(c.text.empty());
  log::Level l;
  EXPECT_TRUE(log::ParseLevel("WARNING", &l));
  EXPECT_EQ(l, log::Level::Warn);
  EXPECT_TRUE(log::ParseLevel("Trace", &l));
  EXPECT_EQ(l, log::Level::Trace);
  EXPECT_FALSE(log::ParseLevel("verbose", &l));
}

TEST(LogTest, StandardOutputKeepsEveryLineInOrder) {
  // Lines from several threads go through the background writer; after Flush every line is in the
  // file, and each thread's lines are in the order it logged them.
  char path[] = "/tmp/quivra-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Output buffered earlier is written out while descriptor 1 still points to the original target,
  // otherwise it would land in the temporary file.
  std::fflush(stdout);
  int saved = dup(1);
  ASSERT_EQ(dup2(fd, 1), 1);
  constexpr int kThreads = 4, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) log::Info("Order check", {{"thread", t}, {"line", i}});
    });
  for (auto& th : threads) th.join();
  // The order matters: the joins guarantee that every line has been logged, and Flush that it has
  // been written, before descriptor 1 is switched back. Lines still queued at that point would go
  // to the restored output.
  log::Flush();
  dup2(saved, 1);
  close(saved);
  close(fd);

  std::ifstream in(path);
  std::string line;
  // next[t] is the line number expected next from thread t. Lines of different threads may
  // interleave freely.
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  while (std::getline(in, line)) {
    auto at = line.find("Order check thread=");
    if (at == std::string::npos) continue;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "Order check thread=%d line=%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << "thread " << t;
    // Continuing from the number actually read means one missing line is reported once and not for
    // all lines after it.
    next[t] = i + 1;
    seen++;
  }
  std::remove(path);
  // The order check alone would miss lines lost at the end of a thread's run, so the total must
  // also be 4 * 3000 = 12000.
  EXPECT_EQ(seen, kThreads * kLines);
}

}  // namespace
}  // namespace quivra
