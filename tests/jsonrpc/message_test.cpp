/*
 * Pins the JSON-RPC text layer from both sides. Incoming text goes through ParseRawMessage and the
 * decoded message through Validate, so a body can decode and still be classified as kInvalid.
 * Outgoing Request and Response values are compared with exact strings, then with the ToJson plus
 * WriteJson route. A change to key order or escaping must therefore reach both routes.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "jsonrpc/message.h"
#include "util/json_writer.h"

namespace quivra::jsonrpc {
namespace {

TEST(Validate, Classification) {
  struct Case {
    std::string body;
    Kind kind;
    std::string err;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping","id":1})", Kind::kRequest, ""},
      {R"({"jsonrpc":"2.0","method":"ping","id":1.0})", Kind::kRequest, ""},
      {R"({"jsonrpc":"2.0","method":"ping","id":"a"})", Kind::kRequest, ""},
      {R"({"jsonrpc":"2.0","method":"ping","id":1.5})", Kind::kInvalid, "id must be a string or an integer number"},
      {R"({"jsonrpc":"2.0","method":"ping","id":true})", Kind::kInvalid, "id must be a string or an integer number"},
      {R"({"jsonrpc":"2.0","method":"ping","id":[1]})", Kind::kInvalid, "id must be a string or an integer number"},
      {R"({"jsonrpc":"2.0","method":"x","id":null})", Kind::kNotification, ""},
      {R"({"jsonrpc":"2.0","method":"x"})", Kind::kNotification, ""},
      {R"({"jsonrpc":"2.0","id":7,"result":null})", Kind::kResponse, ""},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"m"}})", Kind::kResponse, ""},
      {R"({"jsonrpc":"2.0","id":7})", Kind::kInvalid, "both result or error are missing"},
      {R"({"jsonrpc":"2.0","result":{}})", Kind::kInvalid, "id is missing"},
      {R"({"jsonrpc":"2.0","id":7,"result":1,"error":{}})", Kind::kInvalid, "result and error are both present"},
      {R"({"jsonrpc":"2.0","id":7,"result":1,"params":{}})", Kind::kInvalid, "params are present in response"},
      {R"({"jsonrpc":"2.0","method":"m","id":7,"result":1})", Kind::kInvalid, "both method and result or error are present"},
      {R"({"jsonrpc":"1.0","method":"ping","id":1.5})", Kind::kInvalid, "invalid or missing JSON-RPC version"},
      {R"({"method":"ping","id":1})", Kind::kInvalid, "invalid or missing JSON-RPC version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = ParseRawMessage(c.body);
    // Even the kInvalid rows must decode, because *m is read just below.
    ASSERT_TRUE(m.ok()) << m.error().message();
    std::string err;
    EXPECT_EQ(Validate(*m, &err), c.kind);
    EXPECT_EQ(err, c.err);
  }
}

// An array is refused even when its single element is a valid request. {"method":5} is an object,
// but the wrong type of a known member already fails decoding, before Validate could see it.
TEST(Validate, BodiesThatAreNotOneObjectDoNotDecode) {
  for (const char* body : {"[]", R"([{"jsonrpc":"2.0","method":"ping","id":1}])", "nope", "1", R"({"method":5})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ParseRawMessage(body).ok());
  }
}

TEST(ErrorReply, FixedFormWithLineEnd) {
  EXPECT_EQ(ErrorReplyBody(-32000, "Method not allowed"),
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32000,\"message\":\"Method not allowed\"},\"id\":null}\n");
  Request ping;
  ping.Method = "ping";
  ping.Id = boost::json::value("abc");
  // Unlike the error reply body above, Serialize adds no line end.
  EXPECT_EQ(Serialize(ping), R"({"jsonrpc":"2.0","method":"ping","id":"abc"})");
}

TEST(Serialize, ResponsesInTheObjectFormOrder) {
  Response result;
  result.Id = boost::json::value(7);
  result.Result = boost::json::parse(R"({"tools":[{"name":"a<b","inputSchema":{"type":"object"}}],"z":{}})");
  Response failure;
  failure.Id = boost::json::value("x");
  failure.Error = ErrorResponse{-32602, "bad & worse", boost::json::parse(R"({"detail":[1,2]})")};
  // Id stays unset here and must still be written, as null.
  Response noId;
  noId.Result = boost::json::object();
  EXPECT_EQ(Serialize(result),
            R"({"jsonrpc":"2.0","result":{"tools":[{"name":"a\u003cb","inputSchema":{"type":"object"}}],"z":{}},"id":7})");
  EXPECT_EQ(Serialize(failure),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bad \u0026 worse","data":{"detail":[1,2]}},"id":"x"})");
  EXPECT_EQ(Serialize(noId), R"({"jsonrpc":"2.0","result":{},"id":null})");
  for (const Response* r : {&result, &failure, &noId}) {
    EXPECT_EQ(Serialize(*r), WriteJson(ToJson(*r), {.html_escape = true}));
  }
  // The result text passed in is already escaped, so it has to be inserted as it stands; escaping
  // it again would break the equality.
  EXPECT_EQ(SerializeResultText(SerializeValue(*result.Result), result.Id), Serialize(result));
  EXPECT_EQ(SerializeResult(*result.Result, result.Id), Serialize(result));
  // Requests and notifications likewise.
  Request note;
  note.Method = "notifications/message";
  note.Params = boost::json::parse(R"({"level":"info","data":"<ok>"})");
  // Copied before the id is set, so note remains a notification while call carries the same params
  // with id 3.
  Request call = note;
  call.Id = boost::json::value(3);
  Request bare;
  bare.Method = "ping";
  // An explicit null, not an unset member. Only agreement between the two routes is asserted, not
  // the text itself.
  bare.Params = nullptr;
  for (const Request* r : {&note, &call, &bare}) {
    EXPECT_EQ(Serialize(*r), WriteJson(ToJson(*r), {.html_escape = true}));
  }
}

}  // namespace
}  // namespace quivra::jsonrpc
