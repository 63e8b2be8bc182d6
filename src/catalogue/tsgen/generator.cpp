#include "catalogue/tsgen/generator.h"

#include <boost/json.hpp>
#include <algorithm>
#include <vector>

#include "util/format.h"

namespace quivra::tsgen {
namespace json = boost::json;
using openapi::Schema;
using openapi::SchemaRef;

namespace {

constexpr int kMaxLevel = 48;
constexpr const char* kDefaultHeader = "/* Generated at runtime - Inlined AST Engine with Full JSDoc Metadata */";

std::string Indent(int d) { return std::string(static_cast<size_t>(std::max(d, 0)) * 2, ' '); }

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

bool HasDoc(const Schema& s) {
  return !s.Title.empty() || !s.Description.empty() || s.Deprecated || s.WriteOnly || s.HasExample();
}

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
    start = c == '<' || c == '>' || c == '|' || c == '&';
  }
  return out;
}

Generator::Generator(std::string header, TypeCache* cache)
    : header_(header.empty() ? kDefaultHeader : std::move(header)), cache_(cache) {}

std::string Generator::buildJSDocBlock(const Schema& s, int depth) {
  std::vector<std::string> lines;
  if (!s.Title.empty()) lines.push_back("[" + s.Title + "]");
  if (std::string d = Trim(s.Description); !d.empty()) {
    size_t start = 0;
    while (true) {
      size_t p = d.find('\n', start);
      lines.push_back(d.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + 1;
    }
  }
  if (s.Deprecated) lines.push_back("@deprecated Scheduled for replacement in subsequent system revisions.");
  if (s.WriteOnly) lines.push_back("@writeonly Field reserved for request parameter payloads.");
  if (!s.Format.empty()) lines.push_back("@format " + s.Format);
  if (s.HasExample()) lines.push_back("@example " + FormatV(*s.Example));
  if (s.Minimum) lines.push_back("@minimum " + FormatNumberV(*s.Minimum, 6));
  if (s.Maximum) lines.push_back("@maximum " + FormatNumberV(*s.Maximum, 6));
  if (!s.Pattern.empty()) lines.push_back("@pattern " + s.Pattern);
  if (lines.empty()) return "";
  std::string in = Indent(depth);
  if (lines.size() == 1) return in + "/** " + lines[0] + " */\n";
  std::string out = in + "/**\n";
  for (const auto& l : lines) out += in + " * " + l + "\n";
  return out + in + " */\n";
}

namespace {
std::string ExportLine(const std::string& n, const std::string& text) {
  if (text.rfind("{\n", 0) == 0) return "export interface " + n + " " + text + "\n";
  return "export type " + n + " = " + text + ";\n";
}
}  // namespace

void Generator::registerName(const std::string& name, const SchemaRef& ref) {
  if (registrations_) registrations_->emplace_back(name, ref);
  if (registry_.emplace(name, ref).second) registered_.push_back(name);
}

std::string Generator::renderNamed(Schema* s, std::vector<std::pair<std::string, SchemaRef>>& registrations,
                                   std::vector<const Schema*>& reads) {
  registrations_ = &registrations;
  reads_ = &reads;
  SchemaRef inner;
  inner.Value = s;  // render the schema itself, not its name again
  std::string text = parseSchema(inner, 0, true, "");
  registrations_ = nullptr;
  reads_ = nullptr;
  return text;
}

void TypeCache::SetDescription(Schema& s, const std::string& description) {
  if (s.Description == description) return;
  s.Description = description;
  if (auto it = readers_.find(&s); it != readers_.end()) stale_.insert(stale_.end(), it->second.begin(), it->second.end());
}

config::TypeTable::Id TypeCache::idFor(const std::string& name, const SchemaRef& ref) {
  auto [it, fresh] = ids_.try_emplace(Key{ref.Ref, ref.Value}, 0);
  if (fresh) {
    it->second = table_->Add(name);
    refs_.push_back(ref);
    declared_.push_back(cleanTypeName(name));
    unrendered_.push_back(it->second);
  }
  return it->second;
}

void TypeCache::render(config::TypeTable::Id id, bool first) {
  std::vector<std::pair<std::string, SchemaRef>> registrations;
  std::vector<const Schema*> reads;
  Generator gen;
  std::string text = gen.renderNamed(refs_[id].Value, registrations, reads);
  table_->AddRendering(id, revision_,
                       std::make_shared<const config::SharedType>(config::SharedType{declared_[id], ExportLine(declared_[id], text)}));
  // What a type refers to and reads depends on the schemas' structure only, so it is the same
  // for every rendering.
  if (!first) return;
  std::sort(reads.begin(), reads.end());
  reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
  for (const Schema* s : reads) readers_[s].push_back(id);
  std::vector<config::TypeTable::Id> refers;
  refers.reserve(registrations.size());
  for (const auto& [n, r] : registrations) refers.push_back(idFor(n, r));
  table_->SetRefers(id, std::move(refers));
}

config::SharedTypes TypeCache::Declare(const std::vector<std::pair<std::string, SchemaRef>>& roots) {
  if (!stale_.empty()) {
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
    auto id = unrendered_.back();
    unrendered_.pop_back();
    render(id, true);
  }
  return config::SharedTypes(table_, std::move(ids), revision_);
}

std::pair<std::string, config::SharedTypes> Generator::GenerateShared(const std::string& name, const SchemaRef& root) {
  TypeCache local;
  TypeCache* cache = cache_ ? cache_ : &local;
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
  for (const auto& t : list) shared.emplace(t->Name, t->Declaration);
  return {std::move(out), std::move(shared)};
}

std::pair<std::string, std::map<std::string, std::string>> Generator::Generate(const std::string& name,
                                                                                const Schema* root) {
  SchemaRef r;
  r.Value = const_cast<Schema*>(root);  // rendering only reads
  return Generate(name, r);
}

std::string Generator::parseSchema(const SchemaRef& ref, int depth, bool withComment, const std::string& hint) {
  if (!ref.present()) return "any";
  if (!ref.Ref.empty()) {
    std::string named = NamedRef(ref.Ref);
    if (!named.empty()) {
      registerName(named, ref);
      return named;
    }
  }
  if (!ref.Value) return "any";
  if (level_ >= kMaxLevel) return "any";
  noteRead(ref.Value);
  ++level_;
  std::string out = render(*ref.Value, depth, withComment, hint);
  --level_;
  return out;
}

std::string Generator::render(const Schema& s, int depth, bool withComment, const std::string& hint) {
  std::string nullSuffix = s.Nullable ? " | null" : "";
  auto ending = [&](std::string text) {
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
          tag = FormatV(json::value(json::array(p->Value->Enum.begin(), p->Value->Enum.end())));
      }
      std::string text = parseSchema(v, depth, true, prop + ":" + tag);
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
  if (!s.Enum.empty()) {
    std::vector<std::string> vals;
    for (const auto& e : s.Enum) {
      std::string t = e.is_string() ? Quote(std::string(e.get_string())) : FormatV(e);
      if (std::find(vals.begin(), vals.end(), t) == vals.end()) vals.push_back(t);
    }
    std::string joined;
    for (size_t i = 0; i < vals.size(); ++i) joined += (i ? " | " : "") + vals[i];
    return ending(joined);
  }
  if (s.Type.size() != 1) return ending("any");
  const std::string& t = s.Type[0];
  if (t == "string") {
    if (s.Format == "date" || s.Format == "date-time") return ending("Date");
    if (s.Format == "binary") return ending("Blob | File");
    return ending("string");
  }
  if (t == "integer" || t == "number") return ending("number");
  if (t == "boolean") return ending("boolean");
  if (t == "array") {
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
    if (ContainsAny(item, "|&") && !wrapped) return ending("Array<(" + cleanTypeName(item) + ")>");
    return ending("Array<" + cleanTypeName(item) + ">");
  }
  if (t == "object") {
    if (s.AdditionalProperties.present())
      return ending("{ [key: string]: " + cleanTypeName(parseSchema(s.AdditionalProperties, depth, true, "")) + " }");
    if (!s.Properties.empty() || !hint.empty()) return objectBody(s, depth, withComment, hint);
    return ending("Record<string, any>");
  }
  return ending("any");
}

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
  for (const auto* p : props) {
    const std::string& name = p->first;
    const SchemaRef& ref = p->second;
    bool isDisc = !discProp.empty() && name == discProp;
    std::string marker = (s.IsRequired(name) || isDisc) ? "" : "?";
    if (ref.Value) {
      noteRead(ref.Value);
      out += buildJSDocBlock(*ref.Value, depth + 1);
    }
    std::string modifier = (ref.Value && ref.Value->ReadOnly) ? "readonly " : "";
    std::string key = ContainsAny(name, "@$-/.") ? Quote(name) : name;
    if (isDisc && !discTag.empty()) {
      out += Indent(depth + 1) + modifier + key + marker + ": " + Quote(cleanTypeName(discTag)) + ";\n";
    } else {
      out += Indent(depth + 1) + modifier + key + marker + ": " + cleanTypeName(parseSchema(ref, depth + 1, false, "")) + ";\n";
    }
  }
  out += Indent(depth) + "}";
  if (s.Nullable) out += " | null";
  return out;
}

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
  if (taken.size() > 1 && (sep == " | " || sep == " & ") && Trim(joined).rfind('{', 0) != 0) joined = "(" + joined + ")";
  return joined;
}

}  // namespace quivra::tsgen
