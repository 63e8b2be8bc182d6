#include "integrations/google/message_text.h"

#include <gumbo.h>
#include <re2/re2.h>

#include <boost/json.hpp>

#include "util/base64.h"

namespace quivra::integrations::google {

namespace json = boost::json;

namespace {

constexpr std::string_view kNoText = "No readable text content found";

std::string_view TextMember(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

std::string BodyData(const json::object& part) {
  const auto* body = part.if_contains("body");
  if (!body || !body->is_object()) return {};
  auto data = TextMember(body->get_object(), "data");
  if (data.empty()) return {};
  auto decoded = DecodeBase64Url(data);
  return decoded ? std::move(*decoded) : std::string();
}

const json::array* SubParts(const json::object& part) {
  const auto* parts = part.if_contains("parts");
  if (!parts || !parts->is_array() || parts->get_array().empty()) return nullptr;
  return &parts->get_array();
}

// Depth-first over the leaves; nesting is bounded by the answer's size cap and the JSON parser's depth.
void Walk(const json::array& parts, std::string& plain, std::string& html) {
  for (const auto& p : parts) {
    const auto* part = p.if_object();
    if (!part) continue;
    if (const auto* sub = SubParts(*part)) {
      Walk(*sub, plain, html);
      continue;
    }
    auto mime = TextMember(*part, "mimeType");
    if (mime != "text/plain" && mime != "text/html") continue;
    std::string data = BodyData(*part);
    if (data.empty()) continue;
    std::string& target = mime == "text/plain" ? plain : html;
    target += data;
    target += '\n';
  }
}

void CollectText(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    const GumboNode* parent = node->parent;
    if (parent && parent->type == GUMBO_NODE_ELEMENT &&
        (parent->v.element.tag == GUMBO_TAG_SCRIPT || parent->v.element.tag == GUMBO_TAG_STYLE)) {
      return;
    }
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) CollectText(static_cast<const GumboNode*>(children.data[i]), out);
}

// The text of an HTML document; nullopt when it cannot be parsed.
std::optional<std::string> DocumentText(std::string_view html) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!output) return std::nullopt;
  std::string text;
  CollectText(output->document, text);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return text;
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string Trim(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Decodes character references without reading markup: "<" is escaped first, so the parser sees
// nothing but text.
std::string UnescapeHTML(const std::string& text) {
  if (text.find('&') == std::string::npos) return text;
  std::string escaped;
  escaped.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '<') escaped += "&lt;";
    else escaped += c;
  }
  auto decoded = DocumentText(escaped);
  return decoded ? *decoded : text;
}

}  // namespace

PartTexts ExtractPartTexts(const json::value& payload) {
  PartTexts out;
  const auto* part = payload.if_object();
  if (!part) return out;
  if (const auto* sub = SubParts(*part)) {
    std::string html;
    Walk(*sub, out.plain, html);
    out.html = StripHTML(html);
    return out;
  }
  auto mime = TextMember(*part, "mimeType");
  if (mime == "text/plain") out.plain = BodyData(*part);
  else if (mime == "text/html") out.html = StripHTML(BodyData(*part));
  return out;
}

std::string MessageBodyText(const json::value& payload) {
  PartTexts t = ExtractPartTexts(payload);
  const std::string& body = !t.plain.empty() ? t.plain : !t.html.empty() ? t.html : std::string(kNoText);
  return cleanSpacesPreserveNewlines(body);
}

std::string StripHTML(std::string_view html) {
  if (html.empty()) return {};
  auto text = DocumentText(html);
  if (!text) return std::string(html);
  return UnescapeHTML(Trim(*text));
}

std::string cleanSpacesPreserveNewlines(std::string_view text) {
  static const RE2 runs("[ \t]{2,}");
  static const RE2 edges("(?m)^[ \t]+|[ \t]+$");
  static const RE2 breaks("\n{3,}");
  std::string s(text);
  RE2::GlobalReplace(&s, runs, " ");
  RE2::GlobalReplace(&s, edges, "");
  RE2::GlobalReplace(&s, breaks, "\n\n");
  return Trim(s);
}

}  // namespace quivra::integrations::google
