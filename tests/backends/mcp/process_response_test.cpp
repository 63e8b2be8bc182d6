/*
 * Tests two steps on the way from an upstream's answer to the caller, without a server.
 * ProcessResponse picks one JSON value out of a tool result, and SseParser turns pieces of an
 * event stream into events. The parser keeps unfinished input between calls of Feed and hands each
 * complete event to a callback, whose return value decides whether it goes on.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backends/mcp/mcp_backend.h"
#include "backends/mcp/sse.h"

namespace quivra::backends::mcp {
namespace {
namespace json = boost::json;

// A null pointer leaves the field unset, which differs from a field that holds JSON null. The
// content text must be an array of objects, or the conversion throws.
quivra::mcp::CallToolResult Result(const char* structured, const char* meta, const char* content = "[]") {
  quivra::mcp::CallToolResult r;
  if (structured) r.structuredContent = json::parse(structured);
  if (meta) r.meta = json::parse(meta);
  json::value items = json::parse(content);
  for (const auto& c : items.as_array()) r.content.push_back(c.as_object());
  return r;
}

TEST(ProcessResponseTest, Cases) {
  struct Case {
    const char* name;
    quivra::mcp::CallToolResult result;
    const char* value;  // expected JSON, or null when an error is expected
    const char* error;  // expected error text (prefix)
  };
  const char* wrap = R"({"fastmcp":{"wrap_result":true}})";
  // Structured content goes first, and the content list counts only without it. With wrap_result
  // true, the result must be a string: "[1,2]" is parsed into an array, while "not json" stays as
  // text. Any other value of wrap_result, such as "yes", returns the result unparsed.
  const Case cases[] = {
      {"structured object, no meta", Result(R"({"a":1})", nullptr), R"({"a":1})", ""},
      {"structured object, meta without fastmcp", Result(R"({"a":1})", R"({"x":1})"), R"({"a":1})", ""},
      {"structured not an object", Result("[1,2]", nullptr), nullptr, "unknown structure content: [1 2]"},
      {"wrap: JSON text parsed", Result(R"({"result":"[1,2]"})", wrap), "[1,2]", ""},
      {"wrap: other text kept", Result(R"({"result":"not json"})", wrap), R"("not json")", ""},
      {"wrap: number refused", Result(R"({"result":5})", wrap), nullptr, "wrap_result is true but result is not string"},
      {"wrap missing: result as it is", Result(R"({"result":{"b":2}})", R"({"fastmcp":{}})"), R"({"b":2})", ""},
      {"wrap not true: result as it is", Result(R"({"result":"[1]"})", R"({"fastmcp":{"wrap_result":"yes"}})"), R"("[1]")", ""},
      {"fastmcp without result", Result(R"({"a":1})", R"({"fastmcp":{}})"), nullptr, "fastmcp result not found in response"},
      {"fastmcp not an object", Result(R"({"result":1})", R"({"fastmcp":true})"), "null", ""},
      {"content list", Result(nullptr, nullptr, R"([{"type":"text","text":"hi"}])"), R"([{"type":"text","text":"hi"}])", ""},
      {"no content", Result(nullptr, nullptr), nullptr, "no content in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ProcessResponse(c.result);
    // An expected JSON null is written as the text "null". Only a null pointer means that an error
    // is expected.
    if (c.value) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(*v, json::parse(c.value));
    } else {
      ASSERT_FALSE(v.ok());
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(v.error().message().rfind(c.error, 0), 0u) << v.error().message();
    }
  }
}

// Events arrive in arbitrary pieces: line breaks split across pieces, CRLF and CR, comments,
// multi-line data, and events without data.
TEST(SseParserTest, EventsAcrossPieces) {
  // Holds four events. The comment gives none, the lone data line gives an empty one, and two data
  // lines are joined by a line feed. The last two events end in CR CR and LF LF.
  const std::string stream = ": keep-alive\r\nid: 1\r\ndata:\r\n\r\nevent: message\r\ndata: {\"a\":\r\ndata: 1}\r\n\r\ndata: x\r\rdata: y\n\n";
  // Tries every split into two non-empty pieces. One falls between CR and LF, where the LF must
  // not count as a second line end and finish the event early.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    SseParser p(1024);
    std::vector<std::string> data;
    auto on = [&](SseEvent& e) {
      data.push_back(e.data);
      return true;
    };
    ASSERT_TRUE(p.Feed(stream.substr(0, cut), on).ok());
    ASSERT_TRUE(p.Feed(stream.substr(cut), on).ok());
    EXPECT_EQ(data, (std::vector<std::string>{"", "{\"a\":\n1}", "x", "y"}));
  }
}

TEST(SseParserTest, OversizedEventAndStop) {
  SseParser big(16);
  // The 64 characters exceed the limit of 16 although no blank line has ended the event, so the
  // size is checked while the event is still being collected.
  EXPECT_FALSE(big.Feed("data: " + std::string(64, 'x'), [](SseEvent&) { return true; }).ok());

  SseParser stop(1024);
  int seen = 0;
  // The first event raises seen to 1, the callback returns false, and the second event is not
  // delivered although it is in the same piece. Stopping is not an error, so Feed still succeeds.
  ASSERT_TRUE(stop.Feed("data: 1\n\ndata: 2\n\n", [&](SseEvent&) { return ++seen < 1; }).ok());
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(stop.stopped());
}

}  // namespace
}  // namespace quivra::backends::mcp
