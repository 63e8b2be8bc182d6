#include "sandbox/ts_transform.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "sandbox/parse_arena.h"

extern "C" const TSLanguage* tree_sitter_typescript(void);

namespace quivra::sandbox {

namespace {

struct Edit {
  uint32_t start;
  uint32_t end;
  std::string text;  // replacement; removed text keeps its line breaks
};

// The node types the transform looks at. Nodes are classified by symbol id through a table built
// once from the grammar, so the walk compares small integers instead of type names.
enum class Kind : uint8_t {
  Other,
  // type-only syntax, removed whole
  TypeAnnotation, TypeParameters, TypeArguments, AssertsAnnotation, TypePredicateAnnotation,
  OmittingTypeAnnotation, OptingTypeAnnotation, AddingTypeAnnotation, InterfaceDeclaration,
  TypeAliasDeclaration, AmbientDeclaration, ImplementsClause, FunctionSignature,
  AbstractMethodSignature, IndexSignature, AccessibilityModifier, OverrideModifier,
  // everything else the transform inspects
  ExportStatement, ImportStatement, ImportSpecifier, ExportSpecifier, AsExpression,
  SatisfiesExpression, NonNullExpression, TypeAssertion, EnumDeclaration, EnumAssignment,
  AbstractClassDeclaration, PublicFieldDeclaration, MethodDefinition, MethodSignature,
  RequiredParameter, OptionalParameter, VariableDeclarator, FormalParameters,
  ExpressionStatement, CallExpression, Identifier, PropertyIdentifier, String, Number,
  ComputedPropertyName, This, Super, Type, Abstract, Readonly, Declare, Question, Bang, Comma,
  Comment, Regex, Error,
};

constexpr std::pair<std::string_view, Kind> kKindNames[] = {
    {"type_annotation", Kind::TypeAnnotation},
    {"type_parameters", Kind::TypeParameters},
    {"type_arguments", Kind::TypeArguments},
    {"asserts_annotation", Kind::AssertsAnnotation},
    {"type_predicate_annotation", Kind::TypePredicateAnnotation},
    {"omitting_type_annotation", Kind::OmittingTypeAnnotation},
    {"opting_type_annotation", Kind::OptingTypeAnnotation},
    {"adding_type_annotation", Kind::AddingTypeAnnotation},
    {"interface_declaration", Kind::InterfaceDeclaration},
    {"type_alias_declaration", Kind::TypeAliasDeclaration},
    {"ambient_declaration", Kind::AmbientDeclaration},
    {"implements_clause", Kind::ImplementsClause},
    {"function_signature", Kind::FunctionSignature},
    {"abstract_method_signature", Kind::AbstractMethodSignature},
    {"index_signature", Kind::IndexSignature},
    {"accessibility_modifier", Kind::AccessibilityModifier},
    {"override_modifier", Kind::OverrideModifier},
    {"export_statement", Kind::ExportStatement},
    {"import_statement", Kind::ImportStatement},
    {"import_specifier", Kind::ImportSpecifier},
    {"export_specifier", Kind::ExportSpecifier},
    {"as_expression", Kind::AsExpression},
    {"satisfies_expression", Kind::SatisfiesExpression},
    {"non_null_expression", Kind::NonNullExpression},
    {"type_assertion", Kind::TypeAssertion},
    {"enum_declaration", Kind::EnumDeclaration},
    {"enum_assignment", Kind::EnumAssignment},
    {"abstract_class_declaration", Kind::AbstractClassDeclaration},
    {"public_field_definition", Kind::PublicFieldDeclaration},
    {"method_definition", Kind::MethodDefinition},
    {"method_signature", Kind::MethodSignature},
    {"required_parameter", Kind::RequiredParameter},
    {"optional_parameter", Kind::OptionalParameter},
    {"variable_declarator", Kind::VariableDeclarator},
    {"formal_parameters", Kind::FormalParameters},
    {"expression_statement", Kind::ExpressionStatement},
    {"call_expression", Kind::CallExpression},
    {"identifier", Kind::Identifier},
    {"property_identifier", Kind::PropertyIdentifier},
    {"string", Kind::String},
    {"number", Kind::Number},
    {"computed_property_name", Kind::ComputedPropertyName},
    {"this", Kind::This},
    {"super", Kind::Super},
    {"type", Kind::Type},
    {"abstract", Kind::Abstract},
    {"readonly", Kind::Readonly},
    {"declare", Kind::Declare},
    {"?", Kind::Question},
    {"!", Kind::Bang},
    {",", Kind::Comma},
    {"comment", Kind::Comment},
    {"regex", Kind::Regex},
};

const TSLanguage* typescript() {
  static const TSLanguage* const language = tree_sitter_typescript();
  return language;
}

// Kind of every symbol of the grammar, by name (named and anonymous symbols of one name alike).
const std::vector<Kind>& kindTable() {
  static const std::vector<Kind> table = [] {
    const TSLanguage* lang = typescript();
    std::vector<Kind> t(ts_language_symbol_count(lang), Kind::Other);
    for (TSSymbol s = 0; s < t.size(); s++) {
      const char* name = ts_language_symbol_name(lang, s);
      if (name == nullptr) continue;
      for (const auto& [n, k] : kKindNames) {
        if (n == name) t[s] = k;
      }
    }
    return t;
  }();
  return table;
}

Kind kindOf(TSNode n) {
  if (ts_node_is_null(n)) return Kind::Other;
  TSSymbol s = ts_node_symbol(n);
  if (s == static_cast<TSSymbol>(-1)) return Kind::Error;  // the runtime's error symbol
  const std::vector<Kind>& table = kindTable();
  return s < table.size() ? table[s] : Kind::Other;
}

bool isTypeOnly(Kind k) { return k >= Kind::TypeAnnotation && k <= Kind::OverrideModifier; }

// Calls f(child) for each child of n, in order, in one pass (indexed access restarts from the
// first child each time). f returns false to stop.
template <typename F>
void forEachChild(TSNode n, F&& f) {
  if (ts_node_child_count(n) == 0) return;
  TSTreeCursor c = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&c)) {
    do {
      if (!f(ts_tree_cursor_current_node(&c))) break;
    } while (ts_tree_cursor_goto_next_sibling(&c));
  }
  ts_tree_cursor_delete(&c);
}

template <typename F>
void forEachNamedChild(TSNode n, F&& f) {
  forEachChild(n, [&](TSNode c) { return !ts_node_is_named(c) || f(c); });
}

class Transformer {
 public:
  explicit Transformer(std::string_view src) : src_(src) {}

  std::string run(TSNode root) {
    TSTreeCursor c = ts_tree_cursor_new(root);
    walk(&c);
    ts_tree_cursor_delete(&c);
    std::sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    std::string out;
    out.reserve(src_.size());
    uint32_t pos = 0;
    for (const Edit& e : edits_) {
      if (e.start < pos) continue;  // overlaps an earlier edit: already covered
      out.append(src_.substr(pos, e.start - pos));
      out += e.text;
      pos = e.end;
    }
    out.append(src_.substr(pos));
    return out;
  }

 private:
  std::string_view text(TSNode n) const {
    return src_.substr(ts_node_start_byte(n), ts_node_end_byte(n) - ts_node_start_byte(n));
  }

  // Removes [start, end) but keeps its line breaks, so later lines do not move.
  void remove(uint32_t start, uint32_t end, std::string prefix = {}) {
    std::string keep = std::move(prefix);
    for (uint32_t i = start; i < end; i++) {
      if (src_[i] == '\n') keep += '\n';
    }
    edits_.push_back({start, end, keep});
  }
  void remove(TSNode n) { remove(ts_node_start_byte(n), ts_node_end_byte(n)); }
  void insert(uint32_t at, std::string s) { edits_.push_back({at, at, std::move(s)}); }

  // Calls f(child) for each child of the cursor's node with the cursor on that child, and puts
  // the cursor back on the node. f returns false to stop.
  template <typename F>
  static void eachChild(TSTreeCursor* c, F&& f) {
    if (!ts_tree_cursor_goto_first_child(c)) return;
    do {
      if (!f(ts_tree_cursor_current_node(c))) break;
    } while (ts_tree_cursor_goto_next_sibling(c));
    ts_tree_cursor_goto_parent(c);
  }

  // Which children of a node the walk goes on with.
  enum class Children : uint8_t {
    None,
    All,
    AllButFirst,
    Named,
    FirstNamed,  // then everything after it within the node is removed
  };

  struct Frame {
    TSNode node;
    Children children;
    uint32_t index = 0;
    TSNode walked{};  // FirstNamed: the child that was walked
    bool done = false;
  };

  // Visits the whole tree in source order with one cursor and an explicit stack: the depth of the
  // script's nesting is bounded by its size only, not by the thread's stack.
  void walk(TSTreeCursor* c) {
    std::vector<Frame> stack;
    auto enterNode = [&](TSNode n) {
      Children children = enter(c, n);
      if (children == Children::None) return;
      if (ts_tree_cursor_goto_first_child(c)) {
        stack.push_back({n, children});
      } else {
        leave(Frame{n, children});
      }
    };
    enterNode(ts_tree_cursor_current_node(c));
    while (!stack.empty()) {
      Frame& f = stack.back();
      TSNode child = ts_tree_cursor_current_node(c);
      bool visit = false;
      switch (f.children) {
        case Children::All: visit = true; break;
        case Children::AllButFirst: visit = f.index > 0; break;
        case Children::Named: visit = ts_node_is_named(child); break;
        case Children::FirstNamed:
          visit = ts_node_is_named(child);
          if (visit) {
            f.walked = child;
            f.done = true;
          }
          break;
        case Children::None: break;
      }
      if (visit) {
        size_t depth = stack.size();
        enterNode(child);  // may push a frame and move the cursor down
        if (stack.size() > depth) continue;
      }
      // Next sibling, or back up through every node whose children are all visited.
      while (!stack.empty()) {
        Frame& top = stack.back();
        if (!top.done && ts_tree_cursor_goto_next_sibling(c)) {
          top.index++;
          break;
        }
        ts_tree_cursor_goto_parent(c);
        Frame done = top;
        stack.pop_back();
        leave(done);
      }
    }
  }

  // What happens after a node's children were visited.
  void leave(const Frame& f) {
    if (f.children == Children::FirstNamed && !ts_node_is_null(f.walked)) {
      remove(ts_node_end_byte(f.walked), ts_node_end_byte(f.node));
    }
  }

  // What happens on reaching node n (the cursor is on it); says which children to visit next.
  Children enter(TSTreeCursor* c, TSNode n) {
    Kind k = kindOf(n);
    if (isTypeOnly(k)) {
      uint32_t end = ts_node_end_byte(n);
      if ((k == Kind::AccessibilityModifier || k == Kind::OverrideModifier) && end < src_.size() &&
          src_[end] == ' ') {
        end++;
      }
      remove(ts_node_start_byte(n), end);
      return Children::None;
    }
    switch (k) {
      case Kind::ExportStatement:
      case Kind::ImportStatement:
        if (typeOnlyExportOrImport(c)) {
          remove(n);
          return Children::None;
        }
        break;
      case Kind::ImportSpecifier:
      case Kind::ExportSpecifier:
        // `type X` inside a list of names: the name goes, a following comma too
        if (ts_node_child_count(n) > 0 && kindOf(ts_node_child(n, 0)) == Kind::Type) {
          uint32_t end = ts_node_end_byte(n);
          TSNode next = ts_node_next_sibling(n);
          if (kindOf(next) == Kind::Comma) end = ts_node_end_byte(next);
          remove(ts_node_start_byte(n), end);
          return Children::None;
        }
        break;
      case Kind::AsExpression:
      case Kind::SatisfiesExpression:
      case Kind::NonNullExpression:
        return Children::FirstNamed;  // the expression stays, what follows it goes
      case Kind::TypeAssertion:  // <T>expr
        return Children::Named;
      case Kind::EnumDeclaration:
        enumDeclaration(n);
        return Children::None;
      case Kind::AbstractClassDeclaration: {
        // `abstract class` → `class`
        TSNode first = ts_node_child(n, 0);
        if (kindOf(first) == Kind::Abstract) {
          remove(ts_node_start_byte(first), ts_node_start_byte(ts_node_next_sibling(first)));
        }
        return Children::AllButFirst;
      }
      case Kind::PublicFieldDeclaration:
        if (fieldIsDeclareOnly(c)) {
          remove(n);
          return Children::None;
        }
        stripMarkers(c);
        break;
      case Kind::MethodDefinition:
        stripMarkers(c);
        parameterProperties(n);
        break;
      case Kind::RequiredParameter:
      case Kind::OptionalParameter:
      case Kind::VariableDeclarator:
      case Kind::MethodSignature:
        stripMarkers(c);
        break;
      case Kind::FormalParameters:
        thisParameter(n);
        break;
      case Kind::String:  // quotes, text and escapes only: nothing inside to change
      case Kind::Comment:
      case Kind::Regex:
        return Children::None;
      default:
        break;
    }
    return Children::All;
  }

  // `readonly`, `declare`, `abstract`, optional `?` and definite `!` markers of members and
  // parameters.
  void stripMarkers(TSTreeCursor* c) {
    eachChild(c, [&](TSNode child) {
      if (ts_node_is_named(child)) return true;
      Kind k = kindOf(child);
      if (k == Kind::Readonly || k == Kind::Declare || k == Kind::Abstract ||
          k == Kind::Question || k == Kind::Bang) {
        uint32_t end = ts_node_end_byte(child);
        // keep the source tidy: drop the blank after a keyword marker
        if (k != Kind::Question && k != Kind::Bang && end < src_.size() && src_[end] == ' ') end++;
        remove(ts_node_start_byte(child), end);
      }
      return true;
    });
  }

  static bool fieldIsDeclareOnly(TSTreeCursor* c) {
    bool declare = false;
    eachChild(c, [&](TSNode child) {
      declare = !ts_node_is_named(child) && kindOf(child) == Kind::Declare;
      return !declare;
    });
    return declare;
  }

  static bool typeOnlyExportOrImport(TSTreeCursor* c) {
    bool typeOnly = false;
    eachChild(c, [&](TSNode child) {
      Kind k = kindOf(child);
      typeOnly = (k == Kind::Type && !ts_node_is_named(child)) ||  // import type / export type {..}
                 k == Kind::InterfaceDeclaration || k == Kind::TypeAliasDeclaration ||
                 k == Kind::AmbientDeclaration || k == Kind::FunctionSignature;
      return !typeOnly;
    });
    return typeOnly;
  }

  // function f(this: Foo, a) → function f(a)
  void thisParameter(TSNode params) {
    if (ts_node_named_child_count(params) == 0) return;
    TSNode first = ts_node_named_child(params, 0);
    if (kindOf(first) != Kind::RequiredParameter) return;
    TSNode pattern = ts_node_child_by_field_name(first, "pattern", 7);
    if (kindOf(pattern) != Kind::This) return;
    uint32_t end = ts_node_end_byte(first);
    TSNode next = ts_node_next_sibling(first);
    if (kindOf(next) == Kind::Comma) {
      end = ts_node_end_byte(next);
      while (end < src_.size() && src_[end] == ' ') end++;
    }
    remove(ts_node_start_byte(first), end);
  }

  // constructor(private x: number) → constructor(x) { this.x = x; ... }
  void parameterProperties(TSNode method) {
    TSNode name = ts_node_child_by_field_name(method, "name", 4);
    if (ts_node_is_null(name) || text(name) != "constructor") return;
    TSNode params = ts_node_child_by_field_name(method, "parameters", 10);
    TSNode body = ts_node_child_by_field_name(method, "body", 4);
    if (ts_node_is_null(params) || ts_node_is_null(body)) return;
    std::string assigns;
    forEachNamedChild(params, [&](TSNode p) {
      Kind pk = kindOf(p);
      if (pk != Kind::RequiredParameter && pk != Kind::OptionalParameter) return true;
      bool property = false;
      forEachChild(p, [&](TSNode child) {
        Kind k = kindOf(child);
        property = property || k == Kind::AccessibilityModifier || k == Kind::Readonly ||
                   k == Kind::OverrideModifier;
        return true;
      });
      TSNode pattern = ts_node_child_by_field_name(p, "pattern", 7);
      if (!property || kindOf(pattern) != Kind::Identifier) return true;
      std::string id(text(pattern));
      assigns += " this." + id + " = " + id + ";";
      return true;
    });
    if (assigns.empty()) return;
    // After a leading super(...) call, otherwise right after the opening brace.
    uint32_t at = ts_node_start_byte(body) + 1;
    forEachNamedChild(body, [&](TSNode s) {
      if (kindOf(s) != Kind::ExpressionStatement) return true;
      TSNode call = ts_node_named_child(s, 0);
      if (kindOf(call) == Kind::CallExpression &&
          kindOf(ts_node_child_by_field_name(call, "function", 8)) == Kind::Super) {
        at = ts_node_end_byte(s);
        return false;
      }
      return true;
    });
    insert(at, assigns);
  }

  // enum E { A, B = 5, C = "x" } → var E; (function (E) { ... })(E || (E = {}));
  void enumDeclaration(TSNode n) {
    TSNode name = ts_node_child_by_field_name(n, "name", 4);
    TSNode body = ts_node_child_by_field_name(n, "body", 4);
    if (ts_node_is_null(name) || ts_node_is_null(body)) {
      remove(n);
      return;
    }
    std::string e(text(name));
    std::string out = "var " + e + "; (function (" + e + ") {";
    std::string prev;  // expression of the previous value, for auto-increment
    int index = 0;
    forEachNamedChild(body, [&](TSNode m) {
      Kind mk = kindOf(m);
      TSNode key = m;
      std::string value;
      if (mk == Kind::EnumAssignment) {
        key = ts_node_child_by_field_name(m, "name", 4);
        TSNode v = ts_node_child_by_field_name(m, "value", 5);
        if (!ts_node_is_null(v)) value = std::string(text(v));
      } else if (mk != Kind::PropertyIdentifier && mk != Kind::String && mk != Kind::Number &&
                 mk != Kind::ComputedPropertyName) {
        return true;
      }
      if (ts_node_is_null(key)) return true;
      std::string keyText(text(key));
      std::string keyName = keyText;
      Kind kk = kindOf(key);
      bool identifier = kk == Kind::PropertyIdentifier;
      if (kk == Kind::String && keyText.size() >= 2) keyName = keyText.substr(1, keyText.size() - 2);
      if (value.empty()) value = prev.empty() ? std::to_string(index) : "(" + prev + ") + 1";
      std::string local = "__" + e + "_" + std::to_string(index);
      std::string quoted = "\"";
      for (char ch : keyName) {
        if (ch == '"' || ch == '\\') quoted += '\\';
        quoted += ch;
      }
      quoted += "\"";
      out += " const " + local + " = " + value + ";";
      if (identifier && keyName != e) out += " const " + keyName + " = " + local + ";";
      out += " " + e + "[" + quoted + "] = " + local + "; if (typeof " + local +
             " !== \"string\") " + e + "[" + local + "] = " + quoted + ";";
      prev = local;
      index++;
      return true;
    });
    out += " })(" + e + " || (" + e + " = {}));";
    // Identifier members are block-scoped consts in the IIFE, visible to later initializers.
    remove(ts_node_start_byte(n), ts_node_end_byte(n), out);
  }

  std::string_view src_;
  std::vector<Edit> edits_;
};

TransformMessage errorMessage(TSNode n, std::string_view src) {
  TransformMessage m;
  TSPoint p = ts_node_start_point(n);
  m.line = static_cast<int>(p.row) + 1;
  m.column = static_cast<int>(p.column);
  uint32_t start = ts_node_start_byte(n);
  size_t ls = src.rfind('\n', start == 0 ? 0 : start - 1);
  ls = (ls == std::string_view::npos || start == 0) ? 0 : ls + 1;
  if (start > 0 && src[start - 1] == '\n') ls = start;
  size_t le = src.find('\n', start);
  if (le == std::string_view::npos) le = src.size();
  m.lineText = std::string(src.substr(ls, le - ls));
  if (ts_node_is_missing(n)) {
    m.text = "Expected \"" + std::string(ts_node_type(n)) + "\"";
  } else {
    uint32_t end = ts_node_end_byte(n);
    std::string tok(src.substr(start, std::min<uint32_t>(end - start, 40)));
    size_t nl = tok.find('\n');
    if (nl != std::string::npos) tok.resize(nl);
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t' || tok.back() == '\r')) {
      tok.pop_back();
    }
    m.text = tok.empty() ? "Unexpected end of file" : "Unexpected \"" + tok + "\"";
  }
  return m;
}

// The first ten error and missing nodes in source order, looking only inside nodes that contain
// one; iterative, like the walk, so deep nesting cannot exhaust the stack.
void collectErrors(TSNode root, std::string_view src, std::vector<TransformMessage>& out) {
  TSTreeCursor c = ts_tree_cursor_new(root);
  while (out.size() < 10) {
    TSNode n = ts_tree_cursor_current_node(&c);
    if (ts_node_is_missing(n) || kindOf(n) == Kind::Error) {
      out.push_back(errorMessage(n, src));
    } else if (ts_node_has_error(n) && ts_tree_cursor_goto_first_child(&c)) {
      continue;
    }
    bool more = false;
    do {
      more = ts_tree_cursor_goto_next_sibling(&c);
    } while (!more && ts_tree_cursor_goto_parent(&c));
    if (!more) break;
  }
  ts_tree_cursor_delete(&c);
}

}  // namespace

TransformResult TransformTypeScript(std::string_view source, std::chrono::milliseconds timeLimit,
                                    const Context* ctx) {
  TransformResult result;
  if (source.size() > UINT32_MAX) {  // the parser's offsets are 32-bit
    result.errors.push_back({"Source is too large", 1, 0, ""});
    return result;
  }
  // The parser, its tree and every block they use live in the thread's parse arena and are
  // dropped with it; only large blocks from the C library need the normal frees.
  ParseScope scope;
  struct ParserObjects {
    const ParseScope& scope;
    TSParser* parser = ts_parser_new();
    TSTree* tree = nullptr;
    ~ParserObjects() {
      if (!scope.NeedsExplicitFree()) return;
      if (tree) ts_tree_delete(tree);
      ts_parser_delete(parser);
    }
  } objects{scope};
  TSParser* parser = objects.parser;
  ts_parser_set_language(parser, typescript());
  // The parser polls the flag and the clock while it works. The flag is shared with the cancel
  // callback, which may still run on another thread after it is unregistered.
  using Flag = std::atomic<size_t>;
  static_assert(sizeof(Flag) == sizeof(size_t) && Flag::is_always_lock_free);
  std::shared_ptr<Flag> cancelled;
  uint64_t onCancel = 0;
  if (ctx) {
    cancelled = std::make_shared<Flag>(ctx->Cancelled() ? 1u : 0u);
    onCancel = ctx->OnCancel([cancelled] { cancelled->store(1); });
    ts_parser_set_cancellation_flag(parser, reinterpret_cast<const size_t*>(cancelled.get()));
  }
  ts_parser_set_timeout_micros(parser, static_cast<uint64_t>(std::max<int64_t>(
                                           1, std::chrono::microseconds(timeLimit).count())));
  objects.tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                        static_cast<uint32_t>(source.size()));
  if (ctx) {
    ts_parser_set_cancellation_flag(parser, nullptr);
    ctx->Unregister(onCancel);
  }
  if (!objects.tree) {
    std::string why = cancelled && cancelled->load()
                          ? (ctx->Err().empty() ? "context canceled" : ctx->Err())
                          : "parsing took longer than " + std::to_string(timeLimit.count()) + " ms";
    result.errors.push_back({"Could not parse the source: " + why, 1, 0, ""});
    return result;
  }
  TSNode root = ts_tree_root_node(objects.tree);
  if (ts_node_has_error(root)) {
    collectErrors(root, source, result.errors);
    if (result.errors.empty()) result.errors.push_back({"Syntax error", 1, 0, ""});
    return result;
  }
  result.code = Transformer(source).run(root);
  return result;
}

std::string FormatTransformMessage(const TransformMessage& m) {
  std::string line = std::to_string(m.line);
  std::string lineText = m.lineText;
  int column = m.column;
  // Keep the excerpt within 80 columns around the error.
  const size_t width = 80 - 10 - line.size();
  if (lineText.size() > width) {
    size_t from = column > static_cast<int>(width / 2) ? column - width / 2 : 0;
    lineText = lineText.substr(from, width);
    column -= static_cast<int>(from);
  }
  std::string out = "ERROR: " + m.text + "\n\n";
  out += "    <stdin>:" + line + ":" + std::to_string(m.column) + ":\n";
  out += "      " + line + " | " + lineText + "\n";
  out += "      " + std::string(line.size(), ' ') + " | " + std::string(std::max(column, 0), ' ') +
         "^\n\n";
  return out;
}

}  // namespace quivra::sandbox
