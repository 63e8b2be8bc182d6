/*
 * Turns OpenAPI schemas into TypeScript declarations with documentation comments. A Generator
 * walks one root schema: a reference to a named component is written as its name and recorded,
 * while an inline schema is written out in place. The recorded names go to the TypeCache, which
 * renders each named type through a separate Generator that points back to the same cache, and
 * queues further types met on the way. A description changed through SetDescription marks the
 * types that read it, and the next Declare renders those again under a new revision.
 */
#include "catalogue/tsgen/generator.h"

#include <boost/json.hpp>
#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "catalogue/tsgen/plain_text.h"
#include "util/format.h"
#include "util/utf8.h"

namespace quivra::tsgen {
namespace json = boost::json;
using openapi::Schema;
using openapi::SchemaRef;

namespace {

// Bounds the recursion through inline schemas, including ones that contain themselves; deeper
// levels become "any". References to named components end at their name and use up no level.
constexpr int kMaxLevel = 48;
// Caps on what one schema puts into a documentation comment.
constexpr size_t kMaxTitleBytes = 256;
constexpr size_t kMaxDescriptionBytes = 4096;
constexpr size_t kMaxTagBytes = 512;  // format, example, pattern
constexpr size_t kMaxTypeNameBytes = 64;
// An enumeration's values are written up to this many bytes, the rest counted.
constexpr size_t kMaxEnumBytes = 1024;
// Properties are written while the declaration holds fewer bytes than this, the rest counted.
constexpr size_t kMaxDeclarationBytes = 16384;
constexpr const char* kDefaultHeader = "/* Generated at runtime - Inlined AST Engine with Full JSDoc Metadata */";

// A negative depth is raised to zero first, since converting it to size_t would ask for an
// enormous string.
std::string Indent(int d) { return std::string(static_cast<size_t>(std::max(d, 0)) * 2, ' '); }

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Decides whether render and objectBody put a comment before a type. Format, limits and pattern do
// not count, so a schema having just those gets no comment there; as a property it does, because
// objectBody calls buildJSDocBlock for properties without asking here.
bool HasDoc(const Schema& s) {
  return !s.Title.empty() || !s.Description.empty() || s.Deprecated || s.WriteOnly || s.HasExample();
}

// An empty result means the reference names no known component kind, and parseSchema then writes
// the schema out in place.
std::string NamedRef(const std::string& ref) {
  // "#/components/schemas/Pet" -> "Pet" when the next-to-last part names a component kind.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t p = ref.find('/', start);
    parts.push_back(ref.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  if (parts.size() < 3) return "";
  const std::string& kind = parts[parts.size() - 2];
  if (kind == "schemas" || kind == "responses" || kind == "parameters" || kind == "headers") return parts.back();
  return "";
}

bool ContainsAny(const std::string& s, const char* chars) { return s.find_first_of(chars) != std::string::npos; }

}  // namespace

std::string FormatV(const json::value& v) { return FormatValueV(v, 6, IntegerForm::kNumber); }

std::string TruncateText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  static constexpr std::string_view kMark = "…";
  // The mark takes 3 bytes of the limit: with a limit of 10, at most 7 bytes of text remain. A
  // limit below 3 still yields the mark, which is then longer than the limit.
  size_t cut = max > kMark.size() ? max - kMark.size() : 0;
  // Back off to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + std::string(kMark);
}

namespace {
// Characters that end a line somewhere the text may land: Markdown, JavaScript, TypeScript.
bool IsLineBreak(char32_t cp) { return cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029; }
}  // namespace

std::string TsString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '`') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 1;
    char32_t cp = c < 0x80 ? c : DecodeUtf8(text.substr(i), &len);
    i += len;
    char buf[8];
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp == kInvalidCodePoint) {
          out += "\\ufffd";
        } else if (cp < 0x20 || cp == 0x7f || cp == '`' || cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
          // The code points that get here are at most 0x2029, so four hex digits suffice, and the
          // six characters plus terminator fit the buffer.
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          // The index has already moved past the character, so its bytes start len back.
          out.append(text.substr(i - len, len));
        }
    }
  }
  out += '"';
  return out;
}

// Leaves a name bare if it is made of ASCII letters, digits and underscores and does not start
// with a digit; others are quoted. "pet_id" stays as it is, while "pet-id", "2fa" and the empty
// name get quotes.
std::string PropertyKey(const std::string& name) {
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  bool plain = !name.empty() && head(name[0]) &&
               std::all_of(name.begin(), name.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
  return plain ? name : TsString(name);
}

std::string CommentLine(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max) + 8);
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    char32_t cp = c < 0x80 ? c : DecodeUtf8(text.substr(i), &len);
    if (cp == kInvalidCodePoint) out += "\xEF\xBF\xBD";
    else if (cp < 0x20 || cp == 0x7f || IsLineBreak(cp)) out += ' ';
    else if (cp == '/' && !out.empty() && out.back() == '*') out += "\\/";
    else out.append(text.substr(i, len));
    i += len;
  }
  return TruncateText(out, max);
}

// Makes an identifier out of a free-form name by joining its ASCII letter and digit runs, each
// starting with a capital: "find pets by tag" gives "FindPetsByTag" and "2fa code" gives
// "T2faCode". A name with no such character gives "Type". Dots, dashes and underscores in
// otherwise usual names are left for cleanTypeName.
std::string SafeTypeName(const std::string& name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // Names the usual cleaning already turns into identifiers stay as they are.
  bool usual = !name.empty() && name.size() <= kMaxTypeNameBytes &&
               std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
  if (usual) return name;
  std::string out;
  bool start = true;
  for (char c : name) {
    if (!alnum(c)) {
      start = true;
      continue;
    }
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    out += c;
    start = false;
    if (out.size() == kMaxTypeNameBytes) break;
  }
  if (out.empty()) return "Type";
  if (out[0] >= '0' && out[0] <= '9') out.insert(0, "T");
  return out;
}

// Removes separators and capitalises the words between them: "pet-store.v1" gives "PetStoreV1".
// Text without separators is returned unchanged, so "pet" keeps its small letter. Text with a
// space is taken as composed already, such as a union or an object body, and is passed through
// untouched.
std::string cleanTypeName(const std::string& text) {
  if (text.find(' ') != std::string::npos) return text;
  auto keep = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '<' || c == '>' ||
           c == '|' || c == '&';
  };
  std::string spaced;
  bool inRun = false, anySpace = false;
  for (char c : text) {
    if (keep(c)) {
      spaced += c;
      inRun = false;
    } else if (!inRun) {
      spaced += ' ';
      inRun = anySpace = true;
    }
  }
  if (!anySpace) return text;
  std::string out;
  bool start = true;
  for (char c : spaced) {
    if (c == ' ') {
      start = true;
      continue;
    }
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    out += c;
    // A bracket or operator begins a new word, so each name inside a composed type gets its own
    // capital: "a-b<c" gives "AB<C".
    start = c == '<' || c == '>' || c == '|' || c == '&';
  }
  return out;
}

// Without a cache from the caller the generator makes and owns one, so cache_ is set in both
// cases. A cache passed in is not owned and must outlive the generator.
Generator::Generator(std::string header, TypeCache* cache)
    : header_(header.empty() ? kDefaultHeader : std::move(header)), cache_(cache) {
  if (!cache_) {
    own_ = std::make_unique<TypeCache>();
    cache_ = own_.get();
  }
}

// Exact, case-sensitive lookup of names a declaration may not take. NameFor uses it both for the
// document's own name and for the replacements it tries, so a schema called "Error" becomes
// "ErrorObject".
bool IsReservedTypeName(std::string_view name) {
  static const std::unordered_set<std::string_view> kNames = {
      // JavaScript globals
      "AggregateError", "Array", "ArrayBuffer", "Atomics", "BigInt", "BigInt64Array", "BigUint64Array", "Boolean",
      "DataView", "Date", "Error", "EvalError", "FinalizationRegistry", "Float32Array", "Float64Array", "Function",
      "Generator", "Infinity", "Int16Array", "Int32Array", "Int8Array", "Intl", "Iterator", "JSON", "Map", "Math",
      "NaN", "Number", "Object", "Promise", "Proxy", "RangeError", "ReferenceError", "Reflect", "RegExp", "Set",
      "SharedArrayBuffer", "String", "Symbol", "SyntaxError", "TypeError", "URIError", "Uint16Array", "Uint32Array",
      "Uint8Array", "Uint8ClampedArray", "WeakMap", "WeakRef", "WeakSet", "globalThis", "console",
      // web platform globals
      "AbortController", "AbortSignal", "Blob", "Event", "EventTarget", "File", "FormData", "Headers", "Request",
      "Response", "TextDecoder", "TextEncoder", "URL", "URLSearchParams",
      // TypeScript's own types
      "ArrayLike", "AsyncIterable", "Awaited", "Capitalize", "ConstructorParameters", "Exclude", "Extract",
      "InstanceType", "Iterable", "Lowercase", "NonNullable", "Omit", "Partial", "Pick", "PromiseLike", "PropertyKey",
      "Readonly", "ReadonlyArray", "Record", "Required", "ReturnType", "ThisType", "Uncapitalize", "Uppercase",
      "any", "bigint", "boolean", "never", "null", "number", "object", "string", "symbol", "undefined", "unknown",
      "void",
      // reserved words
      "as", "async", "await", "break", "case", "catch", "class", "const", "continue", "debugger", "declare",
      "default", "delete", "do", "else", "enum", "export", "extends", "false", "finally", "for", "from", "function",
      "if", "implements", "import", "in", "infer", "instanceof", "interface", "is", "keyof", "let", "module",
      "namespace", "new", "of", "package", "private", "protected", "public", "readonly", "return", "static",
      "super", "switch", "this", "throw", "true", "try", "type", "typeof", "var", "while", "with", "yield",
      // the declarations' own names
      "Parameters", "Result"};
  return kNames.count(name) > 0;
}

// Collects the lines first and then picks the form: nothing for no lines, a one-line comment for
// one, a block otherwise. Non-empty results end with a line break, so callers can put the result
// in front of a type without checking it.
std::string Generator::buildJSDocBlock(const Schema& s, int depth) {
  std::vector<std::string> lines;
  if (!s.Title.empty()) lines.push_back("[" + CommentLine(HtmlToText(s.Title), kMaxTitleBytes) + "]");
  if (std::string d = Trim(TruncateText(HtmlToText(s.Description), kMaxDescriptionBytes)); !d.empty()) {
    // Every line break a reader may honour splits the text; none stays inside a line.
    size_t start = 0;
    // Runs one step past the end, where a line break is assumed, so that the last line is stored
    // by the same branch as the others.
    for (size_t i = 0; i <= d.size();) {
      size_t len = 1;
      char32_t cp = i < d.size() ? DecodeUtf8(std::string_view(d).substr(i), &len) : '\n';
      if (IsLineBreak(cp)) {
        lines.push_back(CommentLine(std::string_view(d).substr(start, i - start), kMaxDescriptionBytes));
        // A carriage return followed by a line feed is one break: "a\r\nb" gives two lines, not
        // three with an empty one between.
        if (cp == '\r' && i + 1 < d.size() && d[i + 1] == '\n') ++len;
        start = i + len;
      }
      i += len;
    }
  }
  if (s.Deprecated) lines.push_back("@deprecated Scheduled for replacement in subsequent system revisions.");
  if (s.WriteOnly) lines.push_back("@writeonly Field reserved for request parameter payloads.");
  if (!s.Format.empty()) lines.push_back("@format " + CommentLine(s.Format, kMaxTagBytes));
  if (s.HasExample()) lines.push_back("@example " + CommentLine(FormatV(*s.Example), kMaxTagBytes));
  if (s.Minimum) lines.push_back("@minimum " + FormatNumberV(*s.Minimum, 6));
  if (s.Maximum) lines.push_back("@maximum " + FormatNumberV(*s.Maximum, 6));
  if (!s.Pattern.empty()) lines.push_back("@pattern " + CommentLine(s.Pattern, kMaxTagBytes));
  if (lines.empty()) return "";
  std::string in = Indent(depth);
  if (lines.size() == 1) return in + "/** " + lines[0] + " */\n";
  std::string out = in + "/**\n";
  for (const auto& l : lines) out += in + " * " + l + "\n";
  return out + in + " */\n";
}

namespace {
// Text that opens directly with an object body becomes an interface. Other text, including a body
// with a documentation block in front, becomes a type alias.
std::string ExportLine(const std::string& n, const std::string& text) {
  if (text.rfind("{\n", 0) == 0) return "export interface " + n + " " + text + "\n";
  return "export type " + n + " = " + text + ";\n";
}
}  // namespace

// Keeps two records. The list set by renderNamed receives each mention, repeats included, while
// the registry keeps the first mention of a name and its order for GenerateShared.
void Generator::registerName(const std::string& name, const SchemaRef& ref) {
  if (registrations_) registrations_->emplace_back(name, ref);
  if (registry_.emplace(name, ref).second) registered_.push_back(name);
}

// Renders the body of a named type and reports the names it mentions and the schemas it reads. The
// reference built here carries no reference text; with it, parseSchema would return the type's
// name instead of its body.
std::string Generator::renderNamed(Schema* s, std::vector<std::pair<std::string, SchemaRef>>& registrations,
                                   std::vector<const Schema*>& reads) {
  registrations_ = &registrations;
  reads_ = &reads;
  SchemaRef inner;
  inner.Value = s;  // render the schema itself, not its name again
  std::string text = parseSchema(inner, 0, true, "");
  // The lists belong to the caller, so the pointers are cleared before they can outlast them.
  registrations_ = nullptr;
  reads_ = nullptr;
  return text;
}

// Applies the same cleaning as NameFor, so that both compare the same spelling. Names should be
// reserved before NameFor is called, because a name handed out earlier is not taken back.
void TypeCache::Reserve(const std::string& name) { reserved_.insert(cleanTypeName(SafeTypeName(name))); }

// Gives one schema under one name the same type name on each call, and different schemas different
// names. If two schemas both clean to "Pet", the first gets "Pet" and the second "Pet2", or "Pet3"
// when the document has reserved "Pet2".
std::string TypeCache::NameFor(const std::string& name, const SchemaRef& ref) {
  std::string base = cleanTypeName(SafeTypeName(name));
  // One schema reached under one name is one type, whatever path its reference takes.
  std::string key = base;
  // The zero byte separates name from identity, so that a name ending in digits cannot run into
  // the number after it.
  key += '\0';
  // The schema's address is its identity, so schemas must stay where they are while the cache is
  // in use. A reference without a schema falls back on its text.
  if (ref.Value) key += std::to_string(reinterpret_cast<uintptr_t>(ref.Value));
  else key += ref.Ref;
  std::string& held = names_[key];
  if (!held.empty()) return held;
  bool renamed = IsReservedTypeName(base);
  if (renamed) base += "Object";
  // A type keeps the name its document gives it; any other name it gets is one the document
  // gives none of its types.
  auto free = [&](const std::string& n) {
    // The document's own spelling is allowed even though it is reserved, since it was reserved for
    // exactly this use. That exception does not cover a name that had "Object" or a number added.
    return !taken_.count(n) && !IsReservedTypeName(n) && ((n == base && !renamed) || !reserved_.count(n));
  };
  std::string chosen = base;
  for (int k = 2; !free(chosen); ++k) chosen = base + std::to_string(k);
  taken_.insert(chosen);
  held = chosen;
  return held;
}

// Changes a description and notes the types whose text used it; the rendering itself waits for the
// next Declare. Writing to the schema directly would leave those types with the old text.
void TypeCache::SetDescription(Schema& s, const std::string& description) {
  if (s.Description == description) return;
  s.Description = description;
  if (auto it = readers_.find(&s); it != readers_.end()) stale_.insert(stale_.end(), it->second.begin(), it->second.end());
}

// Returns the id of a type, creating it on first sight. A new type is queued instead of rendered
// at once, so types that refer to each other end at an id already known rather than recursing.
config::TypeTable::Id TypeCache::idFor(const std::string& name, const SchemaRef& ref) {
  auto [it, fresh] = ids_.try_emplace(Key{ref.Ref, ref.Value}, 0);
  if (fresh) {
    it->second = table_->Add(name);
    // render looks up both lists by id, so these additions must stay in step with the ids the
    // table gives out.
    refs_.push_back(ref);
    declared_.push_back(cleanTypeName(name));
    unrendered_.push_back(it->second);
  }
  return it->second;
}

// Stores one type's text under the current revision. The first rendering also records which
// schemas the type read, for SetDescription, and which types it refers to.
void TypeCache::render(config::TypeTable::Id id, bool first) {
  std::vector<std::pair<std::string, SchemaRef>> registrations;
  std::vector<const Schema*> reads;
  Generator gen("", this);
  std::string text = gen.renderNamed(refs_[id].Value, registrations, reads);
  table_->AddRendering(id, revision_,
                       std::make_shared<const config::SharedType>(config::SharedType{declared_[id], ExportLine(declared_[id], text)}));
  // What a type refers to and reads depends on the schemas' structure only, so it is the same
  // for every rendering.
  if (!first) return;
  std::sort(reads.begin(), reads.end());
  // A schema can be read several times in one type; without this the type would be listed
  // repeatedly among its readers.
  reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
  for (const Schema* s : reads) readers_[s].push_back(id);
  std::vector<config::TypeTable::Id> refers;
  refers.reserve(registrations.size());
  // idFor may queue types not seen before, which the loop in Declare then picks up.
  for (const auto& [n, r] : registrations) refers.push_back(idFor(n, r));
  table_->SetRefers(id, std::move(refers));
}

// Brings the table up to date for the given roots: changed types first, then new ones, until no
// type is left without a rendering. The result carries the current revision.
config::SharedTypes TypeCache::Declare(const std::vector<std::pair<std::string, SchemaRef>>& roots) {
  if (!stale_.empty()) {
    // Raised once for the whole batch and before rendering, so that the new texts are filed under
    // the new number.
    ++revision_;
    std::sort(stale_.begin(), stale_.end());
    stale_.erase(std::unique(stale_.begin(), stale_.end()), stale_.end());
    for (auto id : stale_) render(id, false);
    stale_.clear();
  }
  std::vector<config::TypeTable::Id> ids;
  ids.reserve(roots.size());
  for (const auto& [n, r] : roots) ids.push_back(idFor(n, r));
  // Types met for the first time, and the types they refer to in turn.
  while (!unrendered_.empty()) {
    // Taken from the end; the order does not matter, as a type refers to others by id and not by
    // their text.
    auto id = unrendered_.back();
    unrendered_.pop_back();
    render(id, true);
  }
  return config::SharedTypes(table_, std::move(ids), revision_);
}

// Writes the root declaration and hands the named types it mentioned to the cache. The registry is
// emptied afterwards, so the next call starts with its own names, while the cache keeps what it
// has rendered.
std::pair<std::string, config::SharedTypes> Generator::GenerateShared(const std::string& name, const SchemaRef& root) {
  TypeCache* cache = cache_;
  // The size budget applies to one declaration, so the count starts again here.
  used_ = 0;
  std::string out = header_ + "\n\n";
  if (root.Value) out += buildJSDocBlock(*root.Value, 0);
  out += ExportLine(name, parseSchema(root, 0, true, ""));
  std::vector<std::pair<std::string, SchemaRef>> roots;
  roots.reserve(registered_.size());
  for (const auto& n : registered_) roots.emplace_back(n, registry_.at(n));
  registry_.clear();
  registered_.clear();
  return {std::move(out), cache->Declare(roots)};
}

std::pair<std::string, std::map<std::string, std::string>> Generator::Generate(const std::string& name,
                                                                                const SchemaRef& root) {
  auto [out, list] = GenerateShared(name, root);
  std::map<std::string, std::string> shared;
  // If two types shared a name, the first would be kept. The map is ordered by name, not by first
  // mention.
  for (const auto& t : list) shared.emplace(t->Name, t->Declaration);
  return {std::move(out), std::move(shared)};
}

std::pair<std::string, std::map<std::string, std::string>> Generator::Generate(const std::string& name,
                                                                                const Schema* root) {
  // No reference text is set, so the root is written out in place and not as a name.
  SchemaRef r;
  r.Value = const_cast<Schema*>(root);  // rendering only reads
  return Generate(name, r);
}

// Chooses between a name, a body and "any". The name is tried first, so a reference to a named
// component stays a name even if its schema was not resolved or the nesting limit is reached.
std::string Generator::parseSchema(const SchemaRef& ref, int depth, bool withComment, const std::string& hint) {
  if (!ref.present()) return "any";
  if (!ref.Ref.empty()) {
    std::string named = NamedRef(ref.Ref);
    if (!named.empty()) {
      named = cache_->NameFor(named, ref);
      registerName(named, ref);
      return named;
    }
  }
  if (!ref.Value) return "any";
  if (level_ >= kMaxLevel) return "any";
  // Recorded so that a later change of this schema's description renders the enclosing type again.
  // A schema written by name returns earlier, since its body belongs to another type.
  noteRead(ref.Value);
  ++level_;
  std::string out = render(*ref.Value, depth, withComment, hint);
  --level_;
  return out;
}

// Keywords are tried in a fixed order and the first one present decides the whole text: Not, a
// discriminated OneOf, AllOf, AnyOf, plain OneOf, Enum, then the type. Moving a branch changes the
// output of schemas that combine them.
std::string Generator::render(const Schema& s, int depth, bool withComment, const std::string& hint) {
  std::string nullSuffix = s.Nullable ? " | null" : "";
  auto ending = [&](std::string text) {
    // A lone null value becomes "null" without the nullable suffix, which avoids "null | null".
    if (text == "<nil>") text = "null";
    else text += nullSuffix;
    if (withComment && HasDoc(s)) text = buildJSDocBlock(s, depth) + text;
    return text;
  };

  if (s.Not.present()) return ending("Exclude<any, " + parseSchema(s.Not, depth, false, "") + ">");

  if (s.Discriminator_ && !s.OneOf.empty()) {
    const std::string& prop = s.Discriminator_->PropertyName;
    std::vector<std::string> taken;
    std::set<std::string> seen;  // repeats are judged before cleaning
    for (const auto& v : s.OneOf) {
      std::string tag = "variant_type";
      if (v.Value) {
        if (const SchemaRef* p = v.Value->Property(prop); p && p->Value && !p->Value->Enum.empty())
          tag = TruncateText(FormatV(json::value(json::array(p->Value->Enum.begin(), p->Value->Enum.end()))),
                             kMaxTagBytes);
      }
      // The hint makes an inline variant write its discriminator property as a literal. A variant
      // referenced by name comes back as that name, and the hint goes unused.
      std::string text = parseSchema(v, depth, true, prop + ":" + tag);
      // Variants without information and repeats are left out. If none remains, control falls
      // through to the keywords below.
      if (text.empty() || text == "any" || !seen.insert(text).second) continue;
      taken.push_back(cleanTypeName(text));
    }
    if (!taken.empty()) {
      std::string joined;
      for (size_t i = 0; i < taken.size(); ++i) joined += (i ? " | " : "") + taken[i];
      return ending(joined);
    }
  }
  if (!s.AllOf.empty()) return ending(joinNodes(s.AllOf, " & ", depth));
  if (!s.AnyOf.empty()) return ending(joinNodes(s.AnyOf, " | ", depth));
  if (!s.OneOf.empty()) return ending(joinNodes(s.OneOf, " | ", depth));
  if (!s.Enum.empty()) return ending(enumText(s));
  // A missing type and a list of several both end here: ["string", "null"] has two entries and
  // gives "any".
  if (s.Type.size() != 1) return ending("any");
  const std::string& t = s.Type[0];
  if (t == "string") {
    // Scripts receive dates as the strings the API sends; the format is shown in the comment.
    if (s.Format == "binary") return ending("Blob | File");
    return ending("string");
  }
  if (t == "integer" || t == "number") return ending("number");
  if (t == "boolean") return ending("boolean");
  if (t == "array") {
    // Fixed positions become a tuple and Items describes what follows them: string and number with
    // boolean items give "[string, number, ...Array<boolean>]".
    if (!s.PrefixItems.empty()) {
      std::string parts;
      for (size_t i = 0; i < s.PrefixItems.size(); ++i)
        parts += (i ? ", " : "") + parseSchema(s.PrefixItems[i], depth, false, "");
      if (s.Items.Value) parts += ", ..." + std::string("Array<") + cleanTypeName(parseSchema(s.Items, depth, false, "")) + ">";
      return ending("[" + parts + "]");
    }
    std::string item = s.Items.present() ? parseSchema(s.Items, depth, false, "") : "any";
    // A union already in parentheses is not wrapped twice.
    bool wrapped = item.size() >= 2 && item.front() == '(' && item.back() == ')';
    // The parentheses keep a union together as one element type: an enumeration of "a" and "b"
    // gives Array<("a" | "b")>.
    if (ContainsAny(item, "|&") && !wrapped) return ending("Array<(" + cleanTypeName(item) + ")>");
    return ending("Array<" + cleanTypeName(item) + ">");
  }
  if (t == "object") {
    if (s.AdditionalProperties.present())
      return ending("{ [key: string]: " + cleanTypeName(parseSchema(s.AdditionalProperties, depth, true, "")) + " }");
    // Returned without ending because objectBody writes its own comment and null suffix, which
    // would otherwise appear twice. A hint alone is enough to get here, so a variant without
    // properties gives an empty body and not a record.
    if (!s.Properties.empty() || !hint.empty()) return objectBody(s, depth, withComment, hint);
    return ending("Record<string, any>");
  }
  return ending("any");
}

namespace {
// 1234567 -> "1,234,567".
std::string Grouped(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for 1234567 that is before
    // the 2, with six left, and before the 5, with three left. The test on i prevents a leading
    // comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}
}  // namespace

std::string Generator::enumText(const Schema& s) {
  // Repeats are dropped by sets (an enumeration may hold hundreds of thousands of values): texts
  // by their own bytes, other values by their written form. From the first value past the budget
  // on, values are only counted, and the type of the rest stands for them.
  std::unordered_set<std::string_view> seenTexts;
  std::unordered_set<double> seenNumbers;  // numbers are written as the double they read back as
  std::unordered_set<std::string> seenOthers;
  std::string joined;
  size_t more = 0;
  bool moreStrings = true, moreNumbers = true;
  for (const auto& e : s.Enum) {
    std::string t;
    if (e.is_string()) {
      if (!seenTexts.insert(std::string_view(e.get_string().data(), e.get_string().size())).second) continue;
      if (!more) t = TsString(e.get_string());
    } else if (e.is_number()) {
      // Numbers compare by value, so 1 and 1.0 count as one entry.
      if (!seenNumbers.insert(e.to_number<double>()).second) continue;
      if (!more) t = FormatV(e);
    } else {
      // Booleans and null are literal types as written; the rest only as strings.
      t = (e.is_array() || e.is_object()) ? TsString(TruncateText(FormatV(e), kMaxTagBytes)) : FormatV(e);
      if (!seenOthers.insert(t).second) continue;
    }
    // The first value is written whatever its length, so the result does not start with a
    // separator. Once one value is over budget, later ones are counted even if they would fit, and
    // repeats have been dropped before they reach the count.
    if (more || (!joined.empty() && joined.size() + t.size() > kMaxEnumBytes)) {
      ++more;
      moreStrings = moreStrings && e.is_string();
      moreNumbers = moreNumbers && e.is_number();
      continue;
    }
    joined += (joined.empty() ? "" : " | ") + t;
  }
  if (more)
    joined += " | /* … and " + Grouped(more) + " more */ " +
              (moreStrings ? "string" : moreNumbers ? "number" : "any");
  return joined;
}

// Writes the properties in name order, each with its comment, until the declaration's budget is
// used up. A hint has the form "property:tag" and is split at the first colon, so the tag may
// contain colons itself.
std::string Generator::objectBody(const Schema& s, int depth, bool withComment, const std::string& hint) {
  std::string discProp, discTag;
  if (!hint.empty()) {
    size_t c = hint.find(':');
    discProp = hint.substr(0, c);
    discTag = c == std::string::npos ? "" : hint.substr(c + 1);
  }
  std::string out;
  if (withComment && HasDoc(s)) out += buildJSDocBlock(s, depth);
  out += Indent(depth) + "{\n";
  std::vector<const std::pair<std::string, SchemaRef>*> props;
  for (const auto& p : s.Properties) props.push_back(&p);
  std::sort(props.begin(), props.end(), [](auto* a, auto* b) { return a->first < b->first; });
  size_t written = 0;
  for (const auto* p : props) {
    // The count is shared with nested bodies, so a large nested object also shortens what follows
    // it. The check comes before each property, so the one that crosses the limit is still written
    // whole.
    if (used_ > kMaxDeclarationBytes) {
      out += Indent(depth + 1) + "/* … and " + Grouped(props.size() - written) + " more properties */\n";
      break;
    }
    ++written;
    size_t before = out.size();
    const std::string& name = p->first;
    const SchemaRef& ref = p->second;
    // A discriminator is written as required even if the schema does not list it so, since the
    // variants are told apart by it.
    bool isDisc = !discProp.empty() && name == discProp;
    std::string marker = (s.IsRequired(name) || isDisc) ? "" : "?";
    if (ref.Value) {
      // The property's comment is copied into this type even when its type is just a name, and
      // parseSchema records nothing in that case. Without this call a changed description would
      // not reach this declaration.
      noteRead(ref.Value);
      out += buildJSDocBlock(*ref.Value, depth + 1);
    }
    std::string modifier = (ref.Value && ref.Value->ReadOnly) ? "readonly " : "";
    std::string key = PropertyKey(name);
    if (isDisc && !discTag.empty()) {
      out += Indent(depth + 1) + modifier + key + marker + ": " + TsString(cleanTypeName(discTag)) + ";\n";
    } else {
      // Comments are off for the property's own type, because its documentation already stands
      // above the property.
      out += Indent(depth + 1) + modifier + key + marker + ": " + cleanTypeName(parseSchema(ref, depth + 1, false, "")) + ";\n";
    }
    // A nested body counted itself already: only this property's own lines are added.
    std::string_view line(out.data() + before, out.size() - before);
    // A plain property counts in full: "  id?: number;" and its line break add 15 bytes. With a
    // nested body, counting stops at its opening brace, or its content would be charged twice.
    used_ += line.find("{\n") == std::string_view::npos ? line.size() : line.find("{\n");
  }
  out += Indent(depth) + "}";
  if (s.Nullable) out += " | null";
  return out;
}

// Joins the members of a union or intersection. Members that come out as "any" and repeats are
// left out, and "any" is returned if nothing remains.
std::string Generator::joinNodes(const std::vector<SchemaRef>& nodes, const std::string& sep, int depth) {
  std::vector<std::string> taken;
  std::set<std::string> seen;  // repeats are judged before cleaning
  for (const auto& n : nodes) {
    std::string text = parseSchema(n, depth, true, "");
    if (text.empty() || text == "any" || !seen.insert(text).second) continue;
    taken.push_back(cleanTypeName(text));
  }
  if (taken.empty()) return "any";
  std::string joined;
  for (size_t i = 0; i < taken.size(); ++i) joined += (i ? sep : "") + taken[i];
  // Parentheses let the result stand inside another type: Cat and Dog give "(Cat | Dog)", which
  // keeps its meaning next to " & ". A single member needs none, and text that opens with an
  // object body is left without them.
  if (taken.size() > 1 && (sep == " | " || sep == " & ") && Trim(joined).rfind('{', 0) != 0) joined = "(" + joined + ")";
  return joined;
}

}  // namespace quivra::tsgen
