/*
 * Checks how errors carry their kind through wrapping and how each kind maps to an HTTP status and
 * a JSON-RPC code.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "util/error.h"
#include "util/error_answer.h"

namespace quivra {
namespace {

TEST(ErrorTest, KindSurvivesWrapping) {
  Error inner(ErrorKind::kUnavailable, "redis: not connected");
  // Only the innermost error is given a kind. The wrappers take it over from their cause, and
  // root() goes through both layers back to the first message.
  Error outer("reading session: " + inner.message(), inner);
  Error outermost("request: " + outer.message(), outer);
  EXPECT_EQ(outermost.kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(outermost.root().message(), "redis: not connected");
  // A kind passed explicitly wins over that of the cause.
  Error reclassified(ErrorKind::kNotFound, "no such thing", inner);
  EXPECT_EQ(reclassified.kind(), ErrorKind::kNotFound);
}

// Walks every kind: each has a name of its own and an answer; a store that is away is never a 401.
TEST(ErrorTest, EveryKindHasOneAnswer) {
  struct Case {
    ErrorKind kind;
    int status;
    int code;
  } cases[] = {
      {ErrorKind::kOther, 500, -32603},          {ErrorKind::kNotFound, 404, -32002},
      {ErrorKind::kInvalidInput, 400, -32602},   {ErrorKind::kUnavailable, 503, -32000},
      {ErrorKind::kTimedOut, 504, -32000},       {ErrorKind::kCancelled, 499, -32000},
      {ErrorKind::kInternal, 500, -32603},       {ErrorKind::kUnauthenticated, 401, -32000},
      {ErrorKind::kPermissionDenied, 403, -32000}, {ErrorKind::kResourceExhausted, 429, -32000},
  };
  // The enum counts from 0, so the last value plus one is the number of kinds: 9 + 1 = 10 rows. A
  // kind inserted before kResourceExhausted breaks the build until it has a row.
  static_assert(static_cast<int>(ErrorKind::kResourceExhausted) + 1 == sizeof(cases) / sizeof(cases[0]),
                "a new kind needs its answer here");
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(ErrorKindName(c.kind));
    EXPECT_EQ(AnswerFor(c.kind).httpStatus, c.status);
    EXPECT_EQ(AnswerFor(c.kind).jsonRpcCode, c.code);
    // insert reports false for a name already in the set, so two kinds sharing a name fail here.
    EXPECT_TRUE(names.insert(ErrorKindName(c.kind)).second);
  }
}

}  // namespace
}  // namespace quivra
