/*
 * Turns prompts declared in the configuration into what the MCP engine serves: the object that
 * describes a prompt and the handler that answers a "get" for it. Messages are decoded and their
 * templates parsed when the handler is made, so a malformed declaration fails at registration and
 * not during a request. The handler then expands the parsed templates with the request's
 * arguments. Decoded messages keep both the wire form and the templates; a null template means the
 * stored string is used as it is.
 */
#include "codemode/prompts.h"

#include <boost/json.hpp>

#include "util/format.h"
#include "util/text_template.h"

namespace quivra::codemode {
namespace {

// A member holding null counts as absent. The pointer refers into `o`, so it must not be used
// after `o` changes or goes away.
const boost::json::value* Member(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() || it->value().is_null() ? nullptr : &it->value();
}

// Gives an empty string for a member that is absent, null or not a string; callers that must
// reject a wrong type check it themselves first.
std::string Text(const boost::json::object& o, std::string_view key) {
  auto* v = Member(o, key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Text without "{{" yields a successful result holding a null pointer, which spares parsing here
// and execution on each request.
Result<std::shared_ptr<const texttemplate::Template>> MaybeTemplate(const std::string& name, const std::string& text) {
  if (text.find("{{") == std::string::npos) return std::shared_ptr<const texttemplate::Template>();
  return texttemplate::Parse(name, text);
}

// Copies the three MCP annotation members written at the content's own level.
boost::json::object AnnotationsOf(const boost::json::object& o) {
  boost::json::object a;
  if (auto* v = Member(o, "annotations"); v && v->is_object()) a = v->get_object();
  // Runs after the nested object is copied, so the content's own level wins: priority 1 beside a
  // nested priority of 0.5 gives 1.
  for (const char* k : {"audience", "lastModified", "priority"}) {
    if (auto* v = Member(o, k)) a[k] = *v;
  }
  return a;
}

Result<boost::json::object> ContentObject(const boost::json::value& content, const std::string& what) {
  if (!content.is_object()) return Error("json: cannot unmarshal " + std::string(content.is_null() ? "null" : "value") + " into " + what);
  return content.get_object();
}

// Keeps just the listed members and drops others. A null value is skipped, and `_meta` may have
// any type while the rest must be strings.
Result<boost::json::object> ResourceContents(const boost::json::value& raw) {
  if (!raw.is_object()) return Error("json: cannot unmarshal resource contents: not an object");
  const auto& o = raw.get_object();
  boost::json::object rc;
  for (const char* k : {"uri", "mimeType", "text", "blob", "_meta"}) {
    if (auto* v = Member(o, k)) {
      if (std::string_view(k) != "_meta" && !v->is_string()) return Error(std::string("json: resource member \"") + k + "\" must be a string");
      rc[k] = *v;
    }
  }
  return rc;
}

}  // namespace

Result<DecodedPromptMessage> DecodePromptMessage(const config::PromptMessage& m) {
  DecodedPromptMessage d;
  d.Role = m.Role;
  d.ContentType = m.ContentType;
  // Matching ignores case, so "Text" and "text" decode alike; the spelling as written is kept for
  // the message and for the error on an unknown type.
  std::string type = ToLower(m.ContentType);
  if (type == "text") {
    auto o = ContentObject(m.Content, "text content");
    if (!o) return o.error();
    auto* t = Member(*o, "text");
    if (t && !t->is_string()) return Error("json: text content \"text\" must be a string");
    d.Kind = ContentKind::kText;
    d.Content = {{"type", "text"}, {"text", t ? t->get_string() : ""}};
    auto ann = AnnotationsOf(*o);
    if (!ann.empty()) d.Content["annotations"] = ann;
    auto tmpl = MaybeTemplate("text", Text(d.Content, "text"));
    if (!tmpl) return tmpl.error();
    d.TextTemplate = *tmpl;
    return d;
  }
  if (type == "image" || type == "audio") {
    auto o = ContentObject(m.Content, type + " content");
    if (!o) return o.error();
    d.Kind = type == "image" ? ContentKind::kImage : ContentKind::kAudio;
    d.Content = {{"type", type}, {"data", Text(*o, "data")}, {"mimeType", Text(*o, "mimeType")}};
    auto ann = AnnotationsOf(*o);
    if (!ann.empty()) d.Content["annotations"] = ann;
    return d;
  }
  if (type == "resource") {
    auto o = ContentObject(m.Content, "resource content");
    if (!o) return o.error();
    std::string rtype = Text(*o, "type");
    std::string lower = ToLower(rtype);
    const boost::json::value* raw = Member(*o, "resource");
    // A missing resource is passed on as null, which ResourceContents rejects, so it ends in an
    // error and not in empty contents.
    auto rc = ResourceContents(raw ? *raw : boost::json::value());
    if (!rc) return rc.error();
    if (lower == "blob") {
      auto u = MaybeTemplate("uri", Text(*rc, "uri"));
      if (!u) return u.error();
      d.URITemplate = *u;
      rc->erase("text");
    } else if (lower == "text") {
      auto t = MaybeTemplate("text", Text(*rc, "text"));
      if (!t) return t.error();
      d.TextTemplate = *t;
      auto u = MaybeTemplate("uri", Text(*rc, "uri"));
      if (!u) return u.error();
      d.URITemplate = *u;
    } else {
      return Error("unknown resource type: " + rtype);
    }
    d.Kind = ContentKind::kResource;
    d.Content = {{"type", "resource"}, {"resource", *rc}};
    auto ann = AnnotationsOf(*o);
    if (!ann.empty()) d.Content["annotations"] = ann;
    return d;
  }
  return Error("unknown content type: " + m.ContentType);
}

// Optional members are left out when empty, and `required` is written just when true. Icons and
// Meta are tested for null alone, so an empty array or object is still sent.
boost::json::object PromptObject(const config::Prompt& p) {
  boost::json::object o;
  o["name"] = p.Name;
  if (!p.Title.empty()) o["title"] = p.Title;
  if (!p.Description.empty()) o["description"] = p.Description;
  if (!p.Arguments.empty()) {
    boost::json::array args;
    for (const auto& a : p.Arguments) {
      boost::json::object ao{{"name", a.Name}};
      if (!a.Title.empty()) ao["title"] = a.Title;
      if (!a.Description.empty()) ao["description"] = a.Description;
      if (a.Required) ao["required"] = true;
      args.push_back(std::move(ao));
    }
    o["arguments"] = std::move(args);
  }
  if (!p.Icons.is_null()) o["icons"] = p.Icons;
  if (!p.Meta.is_null()) o["_meta"] = p.Meta;
  return o;
}

Result<mcp::PromptHandler> getPromptHandler(const config::Prompt& p) {
  // Shared, so that copies of the handler use one decoded list, which requests only read. With the
  // description copied too, the handler does not depend on `p` staying alive.
  auto messages = std::make_shared<std::vector<DecodedPromptMessage>>();
  for (const auto& m : p.ResultTemplate.Messages) {
    auto d = DecodePromptMessage(m);
    if (!d) return d.error();
    messages->push_back(std::move(*d));
  }
  std::string description = p.ResultTemplate.Description;
  return mcp::PromptHandler([messages, description](const Context&, const mcp::GetPromptRequest& req)
                                -> Result<mcp::GetPromptResult> {
    mcp::GetPromptResult out;
    out.description = description;
    boost::json::object data;
    for (const auto& [k, v] : req.arguments) data[k] = v;
    boost::json::value dataValue(std::move(data));
    auto expand = [&](const std::shared_ptr<const texttemplate::Template>& t,
                      const std::string& fallback) -> Result<std::string> {
      if (!t) return fallback;
      return texttemplate::Execute(*t, dataValue);
    };
    for (const auto& m : *messages) {
      mcp::PromptMessageOut pm;
      pm.role = m.Role;
      // Without arguments the decoded content goes out as stored, and any "{{" in it stays
      // unexpanded.
      if (req.arguments.empty()) {
        pm.content = m.Content;
        out.messages.push_back(std::move(pm));
        continue;
      }
      switch (m.Kind) {
        case ContentKind::kText: {
          auto text = expand(m.TextTemplate, Text(m.Content, "text"));
          // One failed expansion fails the whole request; messages already collected are dropped
          // with `out`.
          if (!text) return text.error();
          pm.content = {{"type", "text"}, {"text", *text}};
          if (auto* a = Member(m.Content, "annotations")) pm.content["annotations"] = *a;
          break;
        }
        case ContentKind::kImage:
        case ContentKind::kAudio:
          pm.content = m.Content;
          break;
        case ContentKind::kResource: {
          const auto& rc = m.Content.at("resource").get_object();
          boost::json::object next;
          if (auto* mt = Member(rc, "mimeType")) next["mimeType"] = *mt;
          auto uri = expand(m.URITemplate, Text(rc, "uri"));
          if (!uri) return uri.error();
          next["uri"] = *uri;
          std::string blob = Text(rc, "blob");
          std::string text = Text(rc, "text");
          // A non-empty blob is sent as stored and takes precedence over text; for such a message
          // the uri alone is expanded.
          if (!blob.empty()) {
            next["blob"] = blob;
          } else {
            // Contents without a blob are text contents, also when the text is empty.
            auto t = expand(m.TextTemplate, text);
            if (!t) return t.error();
            next["text"] = *t;
          }
          pm.content = {{"type", "resource"}, {"resource", std::move(next)}};
          if (auto* a = Member(m.Content, "annotations")) pm.content["annotations"] = *a;
          break;
        }
      }
      out.messages.push_back(std::move(pm));
    }
    return out;
  });
}

}  // namespace quivra::codemode
