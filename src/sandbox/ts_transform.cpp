#include "sandbox/ts_transform.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <tree_sitter/api.h>

extern "C" const TSLanguage* tree_sitter_typescript(void);

namespace quivra::sandbox {

namespace {

struct Edit {
  uint32_t start;
  uint32_t end;
  std::string text;  // replacement; removed text keeps its line breaks
};

std::string_view typeOf(TSNode n) { return ts_node_type(n); }

bool isType(TSNode n, std::string_view t) { return !ts_node_is_null(n) && typeOf(n) == t; }

class Transformer {
 public:
  explicit Transformer(std::string_view src) : src_(src) {}

  std::string run(TSNode root) {
    walk(root);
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

  void walkChildren(TSNode n) { walkChildren(n, 0); }

  static bool typeOnlyNode(std::string_view t) {
    return t == "type_annotation" || t == "type_parameters" || t == "type_arguments" ||
           t == "asserts_annotation" || t == "type_predicate_annotation" ||
           t == "omitting_type_annotation" || t == "opting_type_annotation" ||
           t == "adding_type_annotation" || t == "interface_declaration" ||
           t == "type_alias_declaration" || t == "ambient_declaration" ||
           t == "implements_clause" || t == "function_signature" ||
           t == "abstract_method_signature" || t == "index_signature" ||
           t == "accessibility_modifier" || t == "override_modifier";
  }

  void walk(TSNode n) {
    std::string_view t = typeOf(n);
    if (typeOnlyNode(t)) {
      uint32_t end = ts_node_end_byte(n);
      if ((t == "accessibility_modifier" || t == "override_modifier") && end < src_.size() &&
          src_[end] == ' ') {
        end++;
      }
      remove(ts_node_start_byte(n), end);
      return;
    }
    if (t == "export_statement" || t == "import_statement") {
      if (typeOnlyExportOrImport(n)) {
        remove(n);
        return;
      }
    }
    if (t == "import_specifier" || t == "export_specifier") {
      // `type X` inside a list of names: the name goes, a following comma too
      if (ts_node_child_count(n) > 0 && typeOf(ts_node_child(n, 0)) == "type") {
        uint32_t end = ts_node_end_byte(n);
        TSNode next = ts_node_next_sibling(n);
        if (!ts_node_is_null(next) && typeOf(next) == ",") end = ts_node_end_byte(next);
        remove(ts_node_start_byte(n), end);
        return;
      }
    }
    if (t == "as_expression" || t == "satisfies_expression") {
      TSNode expr = ts_node_named_child(n, 0);
      walk(expr);
      remove(ts_node_end_byte(expr), ts_node_end_byte(n));
      return;
    }
    if (t == "non_null_expression") {
      TSNode expr = ts_node_named_child(n, 0);
      walk(expr);
      remove(ts_node_end_byte(expr), ts_node_end_byte(n));
      return;
    }
    if (t == "type_assertion") {  // <T>expr
      uint32_t count = ts_node_named_child_count(n);
      for (uint32_t i = 0; i < count; i++) walk(ts_node_named_child(n, i));
      return;
    }
    if (t == "enum_declaration") {
      enumDeclaration(n);
      return;
    }
    if (t == "abstract_class_declaration") {
      // `abstract class` → `class`
      TSNode first = ts_node_child(n, 0);
      if (typeOf(first) == "abstract") {
        remove(ts_node_start_byte(first), ts_node_start_byte(ts_node_next_sibling(first)));
      }
      walkChildren(n, 1);
      return;
    }
    if (t == "public_field_definition") {
      if (fieldIsDeclareOnly(n)) {
        remove(n);
        return;
      }
    }
    if (t == "method_definition" || t == "public_field_definition" ||
        t == "required_parameter" || t == "optional_parameter" ||
        t == "variable_declarator" || t == "method_signature") {
      stripMarkers(n);
    }
    if (t == "formal_parameters") {
      thisParameter(n);
    }
    if (t == "method_definition") {
      parameterProperties(n);
    }
    walkChildren(n);
  }

  // A cursor visits the children in one pass (indexed access is linear per child).
  void walkChildren(TSNode n, uint32_t from) {
    if (ts_node_child_count(n) == 0) return;
    TSTreeCursor c = ts_tree_cursor_new(n);
    if (ts_tree_cursor_goto_first_child(&c)) {
      uint32_t i = 0;
      do {
        if (i++ >= from) walk(ts_tree_cursor_current_node(&c));
      } while (ts_tree_cursor_goto_next_sibling(&c));
    }
    ts_tree_cursor_delete(&c);
  }

  // `readonly`, `declare`, `abstract`, optional `?` and definite `!` markers of members and
  // parameters.
  void stripMarkers(TSNode n) {
    uint32_t count = ts_node_child_count(n);
    for (uint32_t i = 0; i < count; i++) {
      TSNode c = ts_node_child(n, i);
      if (ts_node_is_named(c)) continue;
      std::string_view ct = typeOf(c);
      if (ct == "readonly" || ct == "declare" || ct == "abstract" || ct == "?" || ct == "!") {
        uint32_t end = ts_node_end_byte(c);
        // keep the source tidy: drop the blank after a keyword marker
        if (ct != "?" && ct != "!" && end < src_.size() && src_[end] == ' ') end++;
        remove(ts_node_start_byte(c), end);
      }
    }
  }

  bool fieldIsDeclareOnly(TSNode n) {
    uint32_t count = ts_node_child_count(n);
    for (uint32_t i = 0; i < count; i++) {
      TSNode c = ts_node_child(n, i);
      if (!ts_node_is_named(c) && typeOf(c) == "declare") return true;
    }
    return false;
  }

  bool typeOnlyExportOrImport(TSNode n) {
    uint32_t count = ts_node_child_count(n);
    for (uint32_t i = 0; i < count; i++) {
      TSNode c = ts_node_child(n, i);
      std::string_view ct = typeOf(c);
      if (ct == "type" && !ts_node_is_named(c)) return true;  // import type / export type {..}
      if (ct == "interface_declaration" || ct == "type_alias_declaration" ||
          ct == "ambient_declaration" || ct == "function_signature") {
        return true;
      }
    }
    return false;
  }

  // function f(this: Foo, a) → function f(a)
  void thisParameter(TSNode params) {
    uint32_t count = ts_node_named_child_count(params);
    if (count == 0) return;
    TSNode first = ts_node_named_child(params, 0);
    if (!isType(first, "required_parameter")) return;
    TSNode pattern = ts_node_child_by_field_name(first, "pattern", 7);
    if (ts_node_is_null(pattern) || typeOf(pattern) != "this") return;
    uint32_t end = ts_node_end_byte(first);
    TSNode next = ts_node_next_sibling(first);
    if (!ts_node_is_null(next) && typeOf(next) == ",") {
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
    uint32_t count = ts_node_named_child_count(params);
    for (uint32_t i = 0; i < count; i++) {
      TSNode p = ts_node_named_child(params, i);
      if (!isType(p, "required_parameter") && !isType(p, "optional_parameter")) continue;
      bool property = false;
      uint32_t pc = ts_node_child_count(p);
      for (uint32_t j = 0; j < pc; j++) {
        std::string_view ct = typeOf(ts_node_child(p, j));
        if (ct == "accessibility_modifier" || ct == "readonly" || ct == "override_modifier") {
          property = true;
        }
      }
      TSNode pattern = ts_node_child_by_field_name(p, "pattern", 7);
      if (!property || ts_node_is_null(pattern) || typeOf(pattern) != "identifier") continue;
      std::string id(text(pattern));
      assigns += " this." + id + " = " + id + ";";
    }
    if (assigns.empty()) return;
    // After a leading super(...) call, otherwise right after the opening brace.
    uint32_t at = ts_node_start_byte(body) + 1;
    uint32_t statements = ts_node_named_child_count(body);
    for (uint32_t i = 0; i < statements; i++) {
      TSNode s = ts_node_named_child(body, i);
      if (isType(s, "expression_statement")) {
        TSNode call = ts_node_named_child(s, 0);
        if (isType(call, "call_expression") &&
            isType(ts_node_child_by_field_name(call, "function", 8), "super")) {
          at = ts_node_end_byte(s);
          break;
        }
      }
    }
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
    uint32_t count = ts_node_named_child_count(body);
    int index = 0;
    for (uint32_t i = 0; i < count; i++) {
      TSNode m = ts_node_named_child(body, i);
      std::string_view mt = typeOf(m);
      TSNode key = m;
      std::string value;
      if (mt == "enum_assignment") {
        key = ts_node_child_by_field_name(m, "name", 4);
        TSNode v = ts_node_child_by_field_name(m, "value", 5);
        if (!ts_node_is_null(v)) value = std::string(text(v));
      } else if (mt != "property_identifier" && mt != "string" && mt != "number" &&
                 mt != "computed_property_name") {
        continue;
      }
      if (ts_node_is_null(key)) continue;
      std::string keyText(text(key));
      std::string keyName = keyText;
      bool identifier = typeOf(key) == "property_identifier";
      if (typeOf(key) == "string" && keyText.size() >= 2) keyName = keyText.substr(1, keyText.size() - 2);
      if (value.empty()) value = prev.empty() ? std::to_string(index) : "(" + prev + ") + 1";
      std::string local = "__" + e + "_" + std::to_string(index);
      std::string quoted = "\"";
      for (char c : keyName) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      quoted += "\"";
      out += " const " + local + " = " + value + ";";
      if (identifier && keyName != e) out += " const " + keyName + " = " + local + ";";
      out += " " + e + "[" + quoted + "] = " + local + "; if (typeof " + local +
             " !== \"string\") " + e + "[" + local + "] = " + quoted + ";";
      prev = local;
      index++;
    }
    out += " })(" + e + " || (" + e + " = {}));";
    // Identifier members are block-scoped consts in the IIFE, visible to later initializers.
    remove(ts_node_start_byte(n), ts_node_end_byte(n), out);
  }

  std::string_view src_;
  std::vector<Edit> edits_;
};

void collectErrors(TSNode n, std::string_view src, std::vector<TransformMessage>& out) {
  if (out.size() >= 10) return;
  if (ts_node_is_missing(n) || std::string_view(ts_node_type(n)) == "ERROR") {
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
    out.push_back(std::move(m));
    return;
  }
  if (!ts_node_has_error(n)) return;
  uint32_t count = ts_node_child_count(n);
  for (uint32_t i = 0; i < count; i++) collectErrors(ts_node_child(n, i), src, out);
}

}  // namespace

TransformResult TransformTypeScript(std::string_view source) {
  TransformResult result;
  // A parser per thread: creating one and loading the grammar costs more than a small parse.
  thread_local std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser = [] {
    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> p(ts_parser_new(), &ts_parser_delete);
    ts_parser_set_language(p.get(), tree_sitter_typescript());
    return p;
  }();
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(),
                             static_cast<uint32_t>(source.size())),
      &ts_tree_delete);
  if (!tree) {
    result.errors.push_back({"Could not parse the source", 1, 0, ""});
    return result;
  }
  TSNode root = ts_tree_root_node(tree.get());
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
