/*
 * Decodes, classifies and writes JSON-RPC messages. An incoming body goes through ParseRawMessage,
 * which checks member types, and then Validate, which decides from the members present whether it
 * is a request, a notification or a response. Outgoing messages are put together as text straight
 * from their members, and the ToJson functions build the same members in the same order as a
 * value. That order is relied on: IsSerializedResponse tells the kinds apart by the first bytes of
 * the text.
 */
#include "jsonrpc/message.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "util/json_writer.h"
#include <cmath>

namespace quivra::jsonrpc {

// Messages for clients: numbers in their JSON form, HTML-sensitive characters escaped.
const JsonWriteOptions kWireJson{.html_escape = true};


namespace json = boost::json;

Result<RawMessage> ParseRawMessage(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Error(ec.message());
  if (!v.is_object()) return Error("cannot unmarshal " + std::string(v.is_array() ? "array" : "value") +
                                   " into a JSON-RPC message");
  const auto& o = v.get_object();
  RawMessage m;
  if (auto* p = o.if_contains("jsonrpc"); p && !p->is_null()) {
    if (!p->is_string()) return Error("jsonrpc must be a string");
    m.JsonRpc = std::string(p->get_string());
  }
  if (auto* p = o.if_contains("id"); p && !p->is_null()) m.Id = *p;
  if (auto* p = o.if_contains("method"); p && !p->is_null()) {
    if (!p->is_string()) return Error("method must be a string");
    m.Method = std::string(p->get_string());
  }
  if (auto* p = o.if_contains("params")) m.Params = *p;
  // A null here still sets the optional, so "result":null passes Validate's check that a response
  // has a result or an error.
  if (auto* p = o.if_contains("result")) m.Result = *p;
  if (auto* p = o.if_contains("error")) m.Error = *p;
  return m;
}

namespace {
// A number may be held as a double, so 3.0 counts as an integer and 3.5 does not; isfinite keeps
// out infinity, which equals its own floor.
bool integralNumber(const json::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (v.is_double()) {
    double d = v.get_double();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}
}  // namespace

Kind Validate(const RawMessage& m, std::string* err) {
  auto invalid = [&](const char* msg) {
    if (err) *err = msg;
    return Kind::kInvalid;
  };
  if (m.JsonRpc != "2.0") return invalid("invalid or missing JSON-RPC version");
  if (m.Id && !m.Id->is_string() && !integralNumber(*m.Id)) return invalid("id must be a string or an integer number");
  // A method makes it a call, and the id alone then separates the two kinds:
  // {"jsonrpc":"2.0","method":"ping"} has no id and is a notification.
  if (m.Method) {
    if (m.Result || m.Error) return invalid("both method and result or error are present");
    return m.Id ? Kind::kRequest : Kind::kNotification;
  }
  // Without a method only a response is possible, and it needs an id; a null one was dropped by
  // ParseRawMessage and ends here too.
  if (!m.Id) return invalid("id is missing");
  if (m.Result && m.Error) return invalid("result and error are both present");
  if (!m.Result && !m.Error) return invalid("both result or error are missing");
  if (m.Params) return invalid("params are present in response");
  return Kind::kResponse;
}

json::value ToJson(const Request& r) {
  json::object o;
  o["jsonrpc"] = r.JsonRpc;
  o["method"] = r.Method;
  // Null params count as unset, here and in Serialize, so the two forms stay alike.
  if (r.Params && !r.Params->is_null()) o["params"] = *r.Params;
  if (r.Id) o["id"] = *r.Id;
  return o;
}

json::value ToJson(const Response& r) {
  json::object o;
  o["jsonrpc"] = r.JsonRpc;
  if (r.Result) o["result"] = *r.Result;
  if (r.Error) {
    json::object e;
    e["code"] = r.Error->Code;
    e["message"] = r.Error->Message;
    if (r.Error->Data) e["data"] = *r.Error->Data;
    o["error"] = std::move(e);
  }
  o["id"] = r.Id ? *r.Id : json::value(nullptr);
  return o;
}

std::string Serialize(const Request& r) {
  // Member by member in ToJson's order, without copying the params.
  std::string out = "{\"jsonrpc\":";
  AppendJsonString(out, r.JsonRpc, kWireJson.html_escape);
  out += ",\"method\":";
  AppendJsonString(out, r.Method, kWireJson.html_escape);
  if (r.Params && !r.Params->is_null()) {
    out += ",\"params\":";
    AppendJson(out, *r.Params, kWireJson);
  }
  if (r.Id) {
    out += ",\"id\":";
    AppendJson(out, *r.Id, kWireJson);
  }
  out += '}';
  return out;
}

namespace {

// Written member by member in ToJson's order: building the object first would copy the whole
// result, which can be large (tool lists, documentation).
std::string serializeResponse(std::string_view jsonRpc, const json::value* result, const Response* r,
                              const std::optional<json::value>& id, std::string_view resultText = {}) {
  // A named constant, so that the choice between it and the given id below binds to a reference
  // and copies neither.
  static const json::value kNull;
  std::string out = "{\"jsonrpc\":";
  AppendJsonString(out, jsonRpc, kWireJson.html_escape);
  if (result) {
    out += ",\"result\":";
    AppendJson(out, *result, kWireJson);
  } else if (!resultText.empty()) {
    // The text goes in as it stands, with no escaping or parsing, so it has to be one complete
    // JSON value; an empty text leaves the member out.
    out += ",\"result\":";
    out += resultText;
  }
  if (r && r->Error) {
    json::object e;
    e["code"] = r->Error->Code;
    e["message"] = r->Error->Message;
    if (r->Error->Data) e["data"] = *r->Error->Data;
    out += ",\"error\":";
    AppendJson(out, json::value(std::move(e)), kWireJson);
  }
  out += ",\"id\":";
  AppendJson(out, id ? *id : kNull, kWireJson);
  out += '}';
  return out;
}

}  // namespace

std::string SerializeResult(const json::value& result, const std::optional<json::value>& id) {
  return serializeResponse("2.0", &result, nullptr, id);
}

std::string SerializeResultText(std::string_view resultJson, const std::optional<json::value>& id) {
  return serializeResponse("2.0", nullptr, nullptr, id, resultJson);
}

std::string SerializeValue(const json::value& v) { return WriteJson(v, kWireJson); }

std::string Serialize(const Response& r) {
  return serializeResponse(r.JsonRpc, r.Result ? &*r.Result : nullptr, &r, r.Id);
}

// Holds only while Serialize writes "jsonrpc" and then "method" first and the version is "2.0"; a
// response goes on with "result", "error" or "id" instead. Empty text is not a response.
bool IsSerializedResponse(std::string_view text) {
  // Requests and notifications begin with their method (see Serialize(const Request&)).
  return !text.empty() && !text.starts_with("{\"jsonrpc\":\"2.0\",\"method\":");
}

std::string ErrorReplyBody(int64_t code, std::string_view message) {
  Response r;
  r.Error = ErrorResponse{code, std::string(message), std::nullopt};
  return Serialize(r) + "\n";
}

// Absent members are left out, and id comes second here, unlike in the wire forms, so this text is
// no substitute for Serialize.
std::string Describe(const RawMessage& m) {
  json::object o;
  o["jsonrpc"] = m.JsonRpc;
  if (m.Id) o["id"] = *m.Id;
  if (m.Method) o["method"] = *m.Method;
  if (m.Params) o["params"] = *m.Params;
  if (m.Result) o["result"] = *m.Result;
  if (m.Error) o["error"] = *m.Error;
  return WriteJson(o, kWireJson);
}

}  // namespace quivra::jsonrpc
