#include "util/log.h"

#include <gtest/gtest.h>

#include "util/error.h"

namespace quivra {
namespace {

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
  EXPECT_NE(c.text.find(" INF Handling request method=POST port=8080 ok=true error=\"bad thing\"\n"),
            std::string::npos) << c.text;
  c.text.clear();
  log::SetFormat(log::Format::kJson);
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

}  // namespace
}  // namespace quivra
