#pragma once
// JSON-RPC 2.0 records, classification of an incoming message, and the front server's error reply.
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quivra::jsonrpc {

// Error codes the front server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kSessionNotFound = -32001;
inline constexpr int kServerError = -32000;

struct ErrorResponse {
  int64_t Code = 0;
  std::string Message;
  std::optional<boost::json::value> Data;
};

// A request or notification. Keys in this order: "jsonrpc", "method", "params" (when set), "id" (when set).
struct Request {
  std::string JsonRpc = "2.0";
  std::string Method;
  std::optional<boost::json::value> Params;
  std::optional<boost::json::value> Id;
};

// Keys in this order: "jsonrpc", "result" (when set), "error" (when set), "id" (null when absent).
struct Response {
  std::string JsonRpc = "2.0";
  std::optional<boost::json::value> Result;
  std::optional<ErrorResponse> Error;
  std::optional<boost::json::value> Id;
};

// What a POST body is decoded into before anything else. A missing or null "id"/"method" is
// absent; "params", "result" and "error" are present whenever their key is (null included).
struct RawMessage {
  std::string JsonRpc;
  std::optional<boost::json::value> Id;
  std::optional<std::string> Method;
  std::optional<boost::json::value> Params;
  std::optional<boost::json::value> Result;
  std::optional<boost::json::value> Error;
};

enum class Kind { kRequest = 0, kResponse = 1, kNotification = 2, kInvalid = 3 };

// Decodes one JSON object (arrays, i.e. batches, fail). Wrong member types fail too.
Result<RawMessage> ParseRawMessage(std::string_view body);

// Classifies the message; kInvalid always comes with `err` set to the reason.
Kind Validate(const RawMessage& m, std::string* err);

boost::json::value ToJson(const Request& r);
boost::json::value ToJson(const Response& r);
// Compact JSON text.
std::string Serialize(const Request& r);
std::string Serialize(const Response& r);
// The same text as Serialize of a Response with this result and id, without copying the result.
std::string SerializeResult(const boost::json::value& result, const std::optional<boost::json::value>& id);
// The same, for a result already in wire form (SerializeValue).
std::string SerializeResultText(std::string_view resultJson, const std::optional<boost::json::value>& id);
// A value in the compact form messages use on the wire.
std::string SerializeValue(const boost::json::value& v);

// {"jsonrpc":"2.0","error":{"code":..,"message":..},"id":null} followed by a line end.
// True when `text`, made by one of the Serialize functions above, is a response (a result or an
// error) rather than a request or a notification.
bool IsSerializedResponse(std::string_view text);

std::string ErrorReplyBody(int64_t code, std::string_view message);

// A one-line rendering of a message for log lines.
std::string Describe(const RawMessage& m);

}  // namespace quivra::jsonrpc
