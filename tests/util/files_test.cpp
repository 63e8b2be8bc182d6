/*
 * Exercises ReadFile on real paths: two regular files that must be read in full, then a table of
 * paths that must be refused with an exact error kind and message. The fixtures live in a fresh
 * temporary directory that is emptied and removed at the end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "util/files.h"

namespace quivra {
namespace {

TEST(ReadFileTest, ReadsRegularFilesAndRefusesEverythingElse) {
  char dir[] = "/tmp/quivra-files-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string base = dir;
  { std::ofstream(base + "/doc.json") << "{\"openapi\":\"3.0.0\"}"; }
  { std::ofstream(base + "/empty"); }
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of returning an error.
  ASSERT_EQ(mkfifo((base + "/fifo").c_str(), 0600), 0);

  auto doc = ReadFile(base + "/doc.json");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(*doc, "{\"openapi\":\"3.0.0\"}");
  auto empty = ReadFile(base + "/empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  // Messages begin with "open" when the path is missing and with "read" when it exists but is
  // refused. The capped case reads doc.json, which has 19 bytes, with a limit of 5.
  struct Case {
    std::string name, path;
    size_t max;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"directory", base, kNoSizeLimit, ErrorKind::kInvalidInput, "read " + base + ": is a directory"},
      {"endless device", "/dev/zero", kNoSizeLimit, ErrorKind::kInvalidInput, "read /dev/zero: not a regular file"},
      {"pipe with no writer", base + "/fifo", kNoSizeLimit, ErrorKind::kInvalidInput,
       "read " + base + "/fifo: not a regular file"},
      {"missing", base + "/nope", kNoSizeLimit, ErrorKind::kNotFound,
       "open " + base + "/nope: No such file or directory"},
      {"over the cap", base + "/doc.json", 5, ErrorKind::kInvalidInput,
       "read " + base + "/doc.json: larger than 5 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFile(c.path, c.max);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // rmdir removes only an empty directory, so the three entries go first.
  std::remove((base + "/doc.json").c_str());
  std::remove((base + "/empty").c_str());
  std::remove((base + "/fifo").c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace quivra
