#include "integrations/google/message_text.h"

#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "util/base64.h"

namespace quivra::integrations::google {

namespace json = boost::json;

namespace {

constexpr std::string_view kNoText = "No readable text content found";

// ---- the parts of a message --------------------------------------------------------------------

std::string_view TextMember(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// The decoded body of a part, at most `room` bytes of it: only the base64 that yields them is
// decoded, so a huge part costs no more than what is kept. `cut` is set when bytes were left.
std::string BodyData(const json::object& part, size_t room, bool& cut) {
  const auto* body = part.if_contains("body");
  if (!body || !body->is_object()) return {};
  auto data = TextMember(body->get_object(), "data");
  if (data.empty()) return {};
  const size_t prefix = (room / 3 + 1) * 4;
  const bool left = data.size() > prefix;
  if (left) data = data.substr(0, prefix);
  auto decoded = DecodeBase64Url(data);
  if (!decoded) return {};
  std::string out = std::move(*decoded);
  if (left || out.size() > room) {
    if (out.size() > room) out.resize(room);
    cut = true;
  }
  return out;
}

const json::array* SubParts(const json::object& part) {
  const auto* parts = part.if_contains("parts");
  if (!parts || !parts->is_array() || parts->get_array().empty()) return nullptr;
  return &parts->get_array();
}

// Appends up to the cap; a line break follows every part that was taken whole.
void Append(std::string& target, const json::object& part, size_t cap, bool& cut) {
  if (target.size() >= cap) {
    if (const auto* body = part.if_contains("body"); body && body->is_object() && !TextMember(body->get_object(), "data").empty())
      cut = true;
    return;
  }
  bool partCut = false;
  std::string data = BodyData(part, cap - target.size(), partCut);
  if (data.empty()) return;
  target += data;
  if (partCut) cut = true;
  else target += '\n';
}

// Depth-first over the leaves, with an explicit stack: the nesting of parts comes from the sender.
void Walk(const json::array& top, std::string& plain, std::string& html, size_t cap, bool& cut) {
  std::vector<std::pair<const json::array*, size_t>> stack{{&top, 0}};
  while (!stack.empty()) {
    auto& [parts, i] = stack.back();
    if (i == parts->size()) {
      stack.pop_back();
      continue;
    }
    const auto* part = (*parts)[i++].if_object();
    if (!part) continue;
    if (const auto* sub = SubParts(*part)) {
      stack.emplace_back(sub, 0);
      continue;
    }
    auto mime = TextMember(*part, "mimeType");
    if (mime == "text/plain") Append(plain, *part, cap, cut);
    else if (mime == "text/html") Append(html, *part, cap, cut);
  }
}

// ---- bounding the markup -----------------------------------------------------------------------

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsTagSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <size_t N>
bool OneOf(std::string_view name, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), name) != std::end(set);
}

constexpr std::string_view kVoid[] = {"area", "base",  "basefont", "bgsound", "br",    "col",   "embed",
                                      "frame", "hr",   "image",    "img",     "input", "keygen", "link",
                                      "meta", "param", "source",   "track",   "wbr"};
// Elements the parser keeps in its list of active formatting elements: closed by an outer end tag,
// they are opened again further on, so they count until their own end tag.
constexpr std::string_view kFormatting[] = {"a", "b",  "big",    "code",   "em", "font", "i",
                                            "nobr", "s", "small", "strike", "strong", "tt", "u"};
// Contents taken as text up to the element's own end tag (in HTML, not in SVG or MathML).
constexpr std::string_view kRawText[] = {"script",   "style",    "xmp",   "iframe", "noembed",
                                         "noframes", "noscript", "title", "textarea"};
constexpr std::string_view kHiddenRawText[] = {"script", "style"};

// Index just past `</name` followed by a character that ends a tag name, searched from `from`
// without regard to case; the position of "<" in `at`. npos when absent.
size_t FindEndTag(std::string_view s, size_t from, std::string_view name, size_t& at) {
  for (size_t p = s.find("</", from); p != std::string_view::npos; p = s.find("</", p + 1)) {
    size_t q = p + 2;
    if (s.size() - q < name.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = Lower(s[q + k]) == name[k];
    if (!same) continue;
    size_t e = q + name.size();
    if (e == s.size() || IsTagSpace(static_cast<unsigned char>(s[e])) || s[e] == '/' || s[e] == '>') {
      at = p;
      return e;
    }
  }
  return std::string_view::npos;
}

// Past the attributes of a tag whose name ends at `i`: the index after ">", or npos at the end of
// the input (a tag the input ends inside is dropped, as the parser drops it). `selfClosing` tells
// whether it ended with "/>".
size_t SkipAttributes(std::string_view s, size_t i, bool& selfClosing) {
  selfClosing = false;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsTagSpace(c)) {
      ++i;
      continue;
    }
    if (c == '>') return i + 1;
    if (c == '/') {
      if (i + 1 < n && s[i + 1] == '>') {
        selfClosing = true;
        return i + 2;
      }
      ++i;
      continue;
    }
    // An attribute name (its first character may be "="), then an optional value.
    ++i;
    while (i < n && !IsTagSpace(static_cast<unsigned char>(s[i])) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    size_t j = i;
    while (j < n && IsTagSpace(static_cast<unsigned char>(s[j]))) ++j;
    if (j >= n || s[j] != '=') continue;
    i = j + 1;
    while (i < n && IsTagSpace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= n) return std::string_view::npos;
    if (s[i] == '"' || s[i] == '\'') {
      size_t close = s.find(s[i], i + 1);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 1;
    } else {
      while (i < n && !IsTagSpace(static_cast<unsigned char>(s[i])) && s[i] != '>') ++i;
    }
  }
  return std::string_view::npos;
}

// A simplified model of the parser's stack of open elements: enough to know how deep the next
// start tag would land, never more than `maxDepth` entries.
class NestingModel {
 public:
  explicit NestingModel(size_t maxDepth) : maxDepth_(maxDepth) {}

  bool Foreign() const { return foreign_ > 0; }

  // False when the start tag is to be dropped.
  bool Open(const std::string& name, bool selfClosing) {
    if (OneOf(name, kVoid)) return true;
    if (selfClosing && (Foreign() || name == "svg" || name == "math")) return true;
    if (open_.size() + formatting_ >= maxDepth_) {
      ++dropped_[name];
      return false;
    }
    if (OneOf(name, kFormatting)) {
      ++formattingOpen_[name];
      ++formatting_;
    } else {
      open_.push_back(name);
      if (name == "svg" || name == "math") ++foreign_;
    }
    return true;
  }

  // False when the end tag closes a dropped start tag and is to be dropped as well.
  bool Close(const std::string& name) {
    if (auto it = dropped_.find(name); it != dropped_.end() && it->second > 0) {
      --it->second;
      return false;
    }
    if (auto it = formattingOpen_.find(name); it != formattingOpen_.end()) {
      if (it->second > 0) {
        --it->second;
        --formatting_;
      }
      return true;
    }
    auto it = std::find(open_.rbegin(), open_.rend(), name);
    if (it == open_.rend()) return true;
    size_t keep = static_cast<size_t>(open_.rend() - it) - 1;
    for (size_t k = keep; k < open_.size(); ++k)
      if (open_[k] == "svg" || open_[k] == "math") --foreign_;
    open_.resize(keep);
    return true;
  }

 private:
  size_t maxDepth_;
  std::vector<std::string> open_;
  size_t formatting_ = 0;
  size_t foreign_ = 0;
  std::unordered_map<std::string, size_t> formattingOpen_;
  std::unordered_map<std::string, size_t> dropped_;
};

// ---- the parser under a memory budget ----------------------------------------------------------

// The parser's allocator. Every block is on a list, so all of them can be freed at once, also when
// a parse is abandoned half way: the parser cannot be stopped from outside, so the allocator leaves
// it with a long jump once the budget is spent or the context has ended.
class ParserMemory {
 public:
  enum Outcome { kDone = 0, kOverBudget = 1, kStopped = 2 };

  ParserMemory(size_t budget, const Context* ctx) : budget_(budget), ctx_(ctx) {}
  ~ParserMemory() {
    while (head_) {
      Block* b = head_;
      head_ = b->next;
      std::free(b);
    }
  }
  ParserMemory(const ParserMemory&) = delete;
  ParserMemory& operator=(const ParserMemory&) = delete;

  GumboOptions Options() {
    GumboOptions o = kGumboDefaultOptions;
    o.allocator = &Allocate;
    o.deallocator = &Deallocate;
    o.userdata = this;
    // Every recorded error keeps a copy of the stack of open elements: none are recorded.
    o.max_errors = 0;
    return o;
  }

  std::jmp_buf escape;

 private:
  struct alignas(16) Block {
    Block* prev;
    Block* next;
    size_t size;
  };

  static void* Allocate(void* user, size_t size) {
    auto* self = static_cast<ParserMemory*>(user);
    if (self->ctx_ && (++self->calls_ & 255) == 0 && self->ctx_->Cancelled()) std::longjmp(self->escape, kStopped);
    // Blocks count with their bookkeeping: small allocations are most of a tree.
    const size_t cost = size + sizeof(Block);
    if (cost > self->budget_ - self->live_) std::longjmp(self->escape, kOverBudget);
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!b) std::longjmp(self->escape, kOverBudget);
    b->prev = nullptr;
    b->next = self->head_;
    b->size = size;
    if (self->head_) self->head_->prev = b;
    self->head_ = b;
    self->live_ += cost;
    return b + 1;
  }

  static void Deallocate(void* user, void* p) {
    if (!p) return;
    auto* self = static_cast<ParserMemory*>(user);
    Block* b = static_cast<Block*>(p) - 1;
    if (b->prev) b->prev->next = b->next;
    else self->head_ = b->next;
    if (b->next) b->next->prev = b->prev;
    self->live_ -= b->size + sizeof(Block);
    std::free(b);
  }

  size_t budget_;
  const Context* ctx_;
  size_t live_ = 0;
  uint64_t calls_ = 0;
  Block* head_ = nullptr;
};

// Only the parser's own C frames lie between the setjmp and the allocator's long jump; nothing
// here has a destructor.
ParserMemory::Outcome RunParser(ParserMemory& memory, const GumboOptions& options, std::string_view html,
                                GumboOutput** out) {
  *out = nullptr;
  switch (setjmp(memory.escape)) {
    case ParserMemory::kDone: break;
    case ParserMemory::kOverBudget: return ParserMemory::kOverBudget;
    default: return ParserMemory::kStopped;
  }
  *out = gumbo_parse_with_options(&options, html.data(), html.size());
  return ParserMemory::kDone;
}

// Text of every text node outside script and style, in document order; iterative, as documents
// may nest deeply.
void CollectText(const GumboNode* root, std::string& out) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      const GumboNode* parent = node->parent;
      if (parent && parent->type == GUMBO_NODE_ELEMENT &&
          (parent->v.element.tag == GUMBO_TAG_SCRIPT || parent->v.element.tag == GUMBO_TAG_STYLE)) {
        continue;
      }
      out += node->v.text.text;
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_TEMPLATE)
      continue;
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = children.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
}

Error Stopped(const Context& ctx) {
  return ctx.DeadlineExceeded() ? Error(ErrorKind::kTimedOut, "reading the message took too long: " + ctx.Err())
                                : Error(ErrorKind::kCancelled, "reading the message was cancelled: " + ctx.Err());
}

// The text of a document parsed as it is; nullopt when the parser's budget was not enough.
Result<std::optional<std::string>> ParseText(std::string_view html, const TextLimits& limits) {
  ParserMemory memory(limits.maxParserBytes, limits.ctx);
  GumboOptions options = memory.Options();
  GumboOutput* output = nullptr;
  auto outcome = RunParser(memory, options, html, &output);
  if (outcome == ParserMemory::kStopped) return Stopped(*limits.ctx);
  if (outcome == ParserMemory::kOverBudget || !output) return std::optional<std::string>();
  std::string text;
  CollectText(output->document, text);
  // The tree is freed with `memory`, without the parser's recursive walk over it.
  return std::optional<std::string>(std::move(text));
}

std::string Trim(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Decodes character references without reading markup: "<" is escaped first, so the parser sees
// nothing but text. The text is kept as it is when even that does not fit the parser's budget.
Result<std::string> UnescapeHTML(std::string text, const TextLimits& limits) {
  if (text.find('&') == std::string::npos) return text;
  std::string escaped;
  escaped.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '<') escaped += "&lt;";
    else escaped += c;
  }
  auto decoded = ParseText(escaped, limits);
  if (!decoded) return decoded.error();
  return *decoded ? std::move(**decoded) : text;
}

bool EndsInsideSequence(std::string_view s, size_t cut) {
  return cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
}

}  // namespace

std::string BoundMarkup(std::string_view s, size_t maxDepth, bool textOnly) {
  std::string out;
  out.reserve(s.size());
  NestingModel model(maxDepth);
  const size_t n = s.size();
  size_t i = 0;
  std::string name;
  auto readName = [&](size_t from) {
    name.clear();
    size_t j = from;
    while (j < n && !IsTagSpace(static_cast<unsigned char>(s[j])) && s[j] != '/' && s[j] != '>') name += Lower(s[j++]);
    return j;
  };
  while (i < n) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) lt = n;
    out.append(s.substr(i, lt - i));
    if (lt >= n) break;
    i = lt;
    const size_t rest = n - i;
    if (rest >= 4 && s.compare(i, 4, "<!--") == 0) {
      // A comment, also the abrupt "<!-->" and "<!--->"; it carries no text.
      size_t end = s.find("-->", i + 2);
      size_t bang = s.find("--!>", i + 4);
      if (bang != std::string_view::npos && (end == std::string_view::npos || bang < end)) end = bang + 1;
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    if (rest >= 9 && s.compare(i, 9, "<![CDATA[") == 0 && model.Foreign()) {
      size_t end = s.find("]]>", i + 9);
      std::string_view inner = s.substr(i + 9, (end == std::string_view::npos ? n : end) - (i + 9));
      for (char c : inner) {
        if (c == '<') out += textOnly ? "<" : "&lt;";
        else if (c == '&') out += textOnly ? "&" : "&amp;";
        else out += c;
      }
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    if (rest >= 2 && (s[i + 1] == '!' || s[i + 1] == '?')) {
      // Doctypes, processing instructions and other bogus comments end at the next ">".
      size_t end = s.find('>', i + 2);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    if (rest >= 2 && s[i + 1] == '/') {
      if (rest < 3 || !IsAlpha(static_cast<unsigned char>(s[i + 2]))) {
        // "</>" is ignored; "</ x>" and the like are bogus comments.
        size_t end = s.find('>', i + 2);
        i = end == std::string_view::npos ? n : end + 1;
        continue;
      }
      size_t j = readName(i + 2);
      bool selfClosing = false;
      size_t end = SkipAttributes(s, j, selfClosing);
      if (end == std::string_view::npos) break;
      i = end;
      if (model.Close(name) && !textOnly) {
        out += "</";
        out += name;
        out += '>';
      }
      continue;
    }
    if (rest < 2 || !IsAlpha(static_cast<unsigned char>(s[i + 1]))) {
      out += '<';
      ++i;
      continue;
    }
    size_t j = readName(i + 1);
    bool selfClosing = false;
    size_t end = SkipAttributes(s, j, selfClosing);
    if (end == std::string_view::npos) break;
    i = end;
    const bool foreign = model.Foreign();
    if (!foreign && name == "plaintext") {
      // Everything after it is text.
      if (!textOnly) out += "<plaintext>";
      out.append(s.substr(i));
      break;
    }
    if (!foreign && OneOf(name, kRawText)) {
      size_t at = n;
      size_t close = FindEndTag(s, i, name, at);
      std::string_view contents = s.substr(i, at - i);
      if (!textOnly) {
        out += '<';
        out += name;
        out += '>';
        out.append(contents);
      } else if (!OneOf(name, kHiddenRawText)) {
        out.append(contents);
      }
      if (close == std::string_view::npos) break;
      bool ignored = false;
      size_t after = SkipAttributes(s, close, ignored);
      if (after == std::string_view::npos) break;
      if (!textOnly) {
        out += "</";
        out += name;
        out += '>';
      }
      i = after;
      continue;
    }
    if (model.Open(name, selfClosing) && !textOnly) {
      out += '<';
      out += name;
      if (selfClosing) out += '/';
      out += '>';
    }
  }
  return out;
}

Result<std::string> StripHTML(std::string_view html, const TextLimits& limits) {
  if (html.empty()) return std::string();
  if (html.size() > limits.maxInputBytes) {
    size_t cut = limits.maxInputBytes;
    while (cut > 0 && EndsInsideSequence(html, cut)) --cut;
    html = html.substr(0, cut);
  }
  std::string markup = BoundMarkup(html, limits.maxDepth);
  auto parsed = ParseText(markup, limits);
  if (!parsed) return parsed.error();
  std::string text;
  if (*parsed) {
    text = std::move(**parsed);
  } else {
    // Too much for the parser: the text between the tags, with its references decoded as the
    // parser would have.
    std::string().swap(markup);
    auto decoded = UnescapeHTML(BoundMarkup(html, limits.maxDepth, true), limits);
    if (!decoded) return decoded.error();
    text = std::move(*decoded);
  }
  return UnescapeHTML(Trim(text), limits);
}

std::string StripHTML(std::string_view html) {
  auto text = StripHTML(html, TextLimits{});
  return text ? std::move(*text) : std::string();
}

Result<PartTexts> ExtractPartTexts(const json::value& payload, const TextLimits& limits) {
  PartTexts out;
  const auto* part = payload.if_object();
  if (!part) return out;
  std::string html;
  if (const auto* sub = SubParts(*part)) {
    Walk(*sub, out.plain, html, limits.maxInputBytes, out.cut);
  } else {
    auto mime = TextMember(*part, "mimeType");
    if (mime == "text/plain") out.plain = BodyData(*part, limits.maxInputBytes, out.cut);
    else if (mime == "text/html") html = BodyData(*part, limits.maxInputBytes, out.cut);
  }
  // The HTML is only needed when there is no plain text.
  if (out.plain.empty() && !html.empty()) {
    auto stripped = StripHTML(html, limits);
    if (!stripped) return stripped.error();
    out.html = std::move(*stripped);
  }
  return out;
}

Result<BodyText> ReadMessageBody(const json::value& payload, const TextLimits& limits) {
  auto t = ExtractPartTexts(payload, limits);
  if (!t) return t.error();
  const std::string& body = !t->plain.empty() ? t->plain : !t->html.empty() ? t->html : std::string(kNoText);
  return BodyText{cleanSpacesPreserveNewlines(body), t->cut};
}

std::string MessageBodyText(const json::value& payload) {
  auto body = ReadMessageBody(payload, TextLimits{});
  return body ? std::move(body->text) : std::string();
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
