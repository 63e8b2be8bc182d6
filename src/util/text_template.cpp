/*
 * Parses text with {{...}} actions into a tree and renders that tree against a JSON value. Parse
 * runs a recursive-descent Parser that copies what it needs out of the source, so the finished
 * Template does not depend on it. Execute builds an Executor for each run, which walks the nodes,
 * evaluates pipelines into Val objects and appends to one output string, with the current dot and
 * a stack of variables as its state. Errors travel as a thrown Failure in both halves and become
 * an Error at the public functions; break and continue are exceptions too, caught by the nearest
 * range.
 */
#include "util/text_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "util/format.h"
#include "util/utf8.h"

namespace quivra::texttemplate {
namespace json = boost::json;

namespace {

// One-based position in the source; the column counts bytes, not characters.
struct Pos {
  int line = 1;
  int col = 1;
};

// Declared early because the types are recursive: an operand may hold a whole pipeline, and
// shared_ptr can point to a type that is still incomplete. Copies of an Operand share the nested
// pipeline.
struct Pipeline;

// One operand of a command: a constant, ".", a field chain, a variable, a function name or a
// parenthesised pipeline, optionally followed by field names.
struct Operand {
  enum class Kind { Dot, Field, Variable, Literal, Nil, Function, SubPipe };
  Kind kind = Kind::Dot;
  Pos pos;
  std::string src;                  // text as written, for error messages
  std::string name;                 // variable (with "$") or function name
  std::vector<std::string> fields;  // field names applied after the base
  json::value literal;              // Literal: bool, int64, double or string
  std::shared_ptr<Pipeline> pipe;   // SubPipe
};

// One stage of a pipeline. args[0] is the value or the function and the rest are its arguments.
// The parser refuses a command without operands, and EvalCommand reads args[0] relying on that.
struct Command {
  Pos pos;
  std::vector<Operand> args;
};

struct Pipeline {
  Pos pos;
  // Trimmed source text, including any declaration, quoted in run-time errors.
  std::string src;
  // Holds two names only for a range, where the first takes the key or index and the second the
  // element.
  std::vector<std::string> decl;  // variables declared (":=") or assigned ("=")
  bool assign = false;
  std::vector<Command> cmds;
};

// Text nodes use text. Action, If, Range and With use pipe, and the last three also use list and
// elseList. An "else if" is stored as a nested If node inside elseList.
struct Node {
  enum class Kind { Text, Action, If, Range, With, Break, Continue };
  Kind kind = Kind::Text;
  Pos pos;
  std::string text;
  std::shared_ptr<Pipeline> pipe;
  std::vector<Node> list;
  std::vector<Node> elseList;
};

// Internal failure carried to the public boundary, where it becomes an Error.
struct Failure {
  std::string message;
};

}  // namespace

// Lives outside the unnamed namespace because the public functions name it in their signatures.
// Executor reads it through a const reference and keeps all changing state itself, so one Template
// can be rendered repeatedly.
class Template {
 public:
  std::string name;
  std::vector<Node> root;
};

namespace {

// ---------------------------------------------------------------- functions known to the parser

const char* const kFunctions[] = {"and", "or", "not", "len", "index", "printf", "print", "println", "eq", "ne",
                                  "lt",  "le", "gt",  "ge",  "html",  "js",     "urlquery", "slice"};

// Checked while parsing. A name added to the list also needs a branch in CallFunction, whose last
// line handles any two-argument name it has not matched as "ge".
bool IsFunction(std::string_view name) {
  for (const char* f : kFunctions) {
    if (name == f) return true;
  }
  return false;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as name characters, so field and variable names may contain UTF-8
// letters without being decoded.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------- parser

class Parser {
 public:
  // Keeps a view of text, so the caller's buffer must stay valid while the parser runs. Line
  // starts are gathered once here for PosAt to search.
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {
    lineStarts_.push_back(0);
    for (size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '\n') lineStarts_.push_back(i + 1);
    }
  }

  std::vector<Node> ParseAll() {
    std::vector<Node> list;
    std::string stop = ParseList(&list, 0);
    if (!stop.empty()) Fail(stopPos_, fmt::format("unexpected {{{{{}}}}}", stop));
    return list;
  }

 private:
  // Parses nodes until the end of the text or a control word ("else", "end") that closes an
  // enclosing structure; returns that word ("" at the end of text).
  std::string ParseList(std::vector<Node>* list, int depth) {
    for (;;) {
      size_t open = text_.find("{{", pos_);
      std::string_view chunk = text_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      Pos chunkPos = PosAt(pos_);
      // The dash trims only when whitespace follows it: "{{- 3}}" trims the text before the
      // action, while "{{-3}}" is the number -3.
      bool trimLeft = open != std::string_view::npos && open + 3 < text_.size() && text_[open + 2] == '-' &&
                      IsSpace(text_[open + 3]);
      // Set when the previous action closed with "-}}". It is cleared even if the chunk is empty,
      // so it affects one chunk only.
      if (trimRight_) {
        size_t k = 0;
        while (k < chunk.size() && IsSpace(chunk[k])) ++k;
        chunk.remove_prefix(k);
        trimRight_ = false;
      }
      if (trimLeft) {
        while (!chunk.empty() && IsSpace(chunk.back())) chunk.remove_suffix(1);
      }
      if (!chunk.empty()) {
        Node n;
        n.kind = Node::Kind::Text;
        n.pos = chunkPos;
        n.text = std::string(chunk);
        list->push_back(std::move(n));
      }
      if (open == std::string_view::npos) {
        pos_ = text_.size();
        return "";
      }
      Pos actionPos = PosAt(open);
      pos_ = open + 2;
      // Steps over the dash and the whitespace byte after it.
      if (trimLeft) pos_ += 2;
      SkipSpace();
      // Comments.
      if (text_.substr(pos_).starts_with("/*")) {
        size_t close = text_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) Fail(actionPos, "unclosed comment");
        pos_ = close + 2;
        SkipSpace();
        ExpectClose(actionPos, "comment");
        continue;
      }
      std::string word = PeekWord();
      if (word == "end" || word == "else") {
        // At depth 0 no structure is open. Deeper down the word is consumed but its closing
        // delimiter is left for ParseBody, which may still find an "if" or "with" after "else".
        if (depth == 0) Fail(actionPos, fmt::format("unexpected {{{{{}}}}}", word));
        stopPos_ = actionPos;
        pos_ += word.size();
        return word;
      }
      if (word == "if" || word == "range" || word == "with") {
        pos_ += word.size();
        list->push_back(ParseControl(word, actionPos, depth));
        continue;
      }
      if (word == "break" || word == "continue") {
        // Refusing this while parsing ensures that a break or continue signal thrown at run time
        // has a range above it to catch it.
        if (rangeDepth_ == 0) Fail(actionPos, fmt::format("{{{{{}}}}} outside {{{{range}}}}", word));
        pos_ += word.size();
        SkipSpace();
        ExpectClose(actionPos, word);
        Node n;
        n.kind = word == "break" ? Node::Kind::Break : Node::Kind::Continue;
        n.pos = actionPos;
        list->push_back(std::move(n));
        continue;
      }
      if (word == "define" || word == "template" || word == "block") {
        Fail(actionPos, fmt::format("{{{{{}}}}} is not supported", word));
      }
      Node n;
      n.kind = Node::Kind::Action;
      n.pos = actionPos;
      n.pipe = ParsePipeline(actionPos, false, true);
      ExpectClose(actionPos, "command");
      list->push_back(std::move(n));
    }
  }

  Node ParseControl(const std::string& word, Pos actionPos, int depth) {
    // Variables declared in a structure are visible until its {{end}}.
    size_t mark = declared_.size();
    Node n;
    n.kind = word == "if" ? Node::Kind::If : word == "range" ? Node::Kind::Range : Node::Kind::With;
    n.pos = actionPos;
    // Only a range header may declare two variables.
    n.pipe = ParsePipeline(actionPos, word == "range", false);
    if (n.pipe->cmds.empty()) Fail(actionPos, fmt::format("missing value for {}", word));
    ExpectClose(actionPos, word);
    ParseBody(&n, word, actionPos, depth);
    declared_.resize(mark);
    return n;
  }

  // The body of a structure, its else branch (or "else if" / "else with" chain) and its {{end}}.
  void ParseBody(Node* n, const std::string& word, Pos actionPos, int depth) {
    bool isRange = n->kind == Node::Kind::Range;
    rangeDepth_ += isRange ? 1 : 0;
    std::string stop = ParseList(&n->list, depth + 1);
    // Lowered before the else branch is parsed, because WalkRange runs that branch outside its
    // loop. A break there belongs to an outer range, if there is one.
    rangeDepth_ -= isRange ? 1 : 0;
    if (stop.empty()) Fail(actionPos, fmt::format("unexpected EOF in {{{{{}}}}}", word));
    if (stop == "else") {
      Pos elsePos = stopPos_;
      SkipSpace();
      std::string next = PeekWord();
      // Only the same keyword chains. For "{{if .a}}x{{else if .b}}y{{end}}" the second test
      // becomes an If node in the first one's elseList. The nested ParseBody call consumes the
      // single end, hence the return without expecting another.
      if ((next == "if" && n->kind == Node::Kind::If) || (next == "with" && n->kind == Node::Kind::With)) {
        pos_ += next.size();
        Node nested;
        nested.kind = n->kind;
        nested.pos = elsePos;
        nested.pipe = ParsePipeline(elsePos, false, false);
        if (nested.pipe->cmds.empty()) Fail(elsePos, fmt::format("missing value for {}", next));
        ExpectClose(elsePos, next);
        ParseBody(&nested, next, elsePos, depth);  // shares the closing {{end}}
        n->elseList.push_back(std::move(nested));
        return;
      }
      ExpectClose(elsePos, "else");
      stop = ParseList(&n->elseList, depth + 1);
      if (stop == "else") Fail(stopPos_, "expected end; found {{else}}");
      if (stop.empty()) Fail(actionPos, fmt::format("unexpected EOF in {{{{{}}}}}", word));
    }
    ExpectClose(stopPos_, "end");
  }

  // Reads a pipeline up to the closing delimiter (or ")" when `inParens`).
  std::shared_ptr<Pipeline> ParsePipeline(Pos pos, bool rangeDecl, bool allowEmpty, bool inParens = false) {
    auto p = std::make_shared<Pipeline>();
    p->pos = pos;
    SkipSpace();
    // Taken before the declaration is tried, so that src covers "$x := ..." as a whole.
    size_t start = pos_;
    TryDeclaration(p.get(), rangeDecl);
    for (;;) {
      SkipSpace();
      if (AtClose() || (inParens && Peek() == ')')) break;
      if (pos_ >= text_.size()) Fail(PosAt(pos_), "unclosed action");
      Command cmd;
      cmd.pos = PosAt(pos_);
      for (;;) {
        SkipSpace();
        if (AtClose() || (inParens && Peek() == ')') || Peek() == '|' || pos_ >= text_.size()) break;
        cmd.args.push_back(ParseOperand());
        // Operands must be set apart by whitespace, a pipe or a parenthesis. Without this check, a
        // string directly followed by a number would pass as two arguments.
        if (pos_ < text_.size() && !IsSpace(text_[pos_]) && !AtClose() && Peek() != '|' && Peek() != ')') {
          Fail(PosAt(pos_), fmt::format("unexpected {:?} in operand", std::string(1, text_[pos_])));
        }
      }
      // Reached when a pipe has nothing before it, as in "{{| len}}" or "a || b".
      if (cmd.args.empty()) Fail(PosAt(pos_), "missing command");
      p->cmds.push_back(std::move(cmd));
      SkipSpace();
      if (Peek() == '|') {
        ++pos_;
        continue;
      }
      break;
    }
    p->src = std::string(Trimmed(text_.substr(start, pos_ - start)));
    if (p->cmds.empty() && !p->decl.empty()) Fail(pos, "missing value for command");
    // With allowEmpty false the empty pipeline is handed back, and ParseControl and ParseBody
    // report it with their own keyword. With true, as for a plain "{{}}", the error is raised on
    // the next line.
    if (p->cmds.empty() && !allowEmpty) return p;
    if (p->cmds.empty()) Fail(pos, "missing value for command");
    for (size_t i = 1; i < p->cmds.size(); ++i) {
      // From the second stage on, a command receives the previous result as an argument, which
      // only a function can take.
      const Operand& first = p->cmds[i].args[0];
      if (first.kind != Operand::Kind::Function) {
        Fail(p->cmds[i].pos, fmt::format("non executable command in pipeline stage {}", i + 1));
      }
    }
    return p;
  }

  void TryDeclaration(Pipeline* p, bool rangeDecl) {
    if (Peek() != '$') return;
    // A leading variable may also be a plain operand, as in "{{$x}}". If no declaration or
    // assignment operator follows, the position goes back here and ParseOperand reads the name
    // again.
    size_t save = pos_;
    std::vector<std::string> vars;
    vars.push_back(ReadVariableName());
    SkipSpace();
    if (rangeDecl && Peek() == ',') {
      ++pos_;
      SkipSpace();
      if (Peek() != '$') Fail(PosAt(pos_), "expected variable after \",\"");
      vars.push_back(ReadVariableName());
      SkipSpace();
      if (!text_.substr(pos_).starts_with(":=")) Fail(PosAt(pos_), "expected \":=\" after range variables");
    }
    if (text_.substr(pos_).starts_with(":=")) {
      pos_ += 2;
      p->decl = std::move(vars);
      // The names stay known until ParseControl cuts the list back at the end of the enclosing
      // structure; at top level they last to the end of the text.
      for (const auto& v : p->decl) declared_.push_back(v);
      return;
    }
    if (Peek() == '=' && !text_.substr(pos_).starts_with("==")) {
      ++pos_;
      // Unlike ":=", an assignment needs a name that is already declared. The error points at the
      // name, not at the operator.
      CheckVariable(vars[0], PosAt(save));
      p->decl = std::move(vars);
      p->assign = true;
      return;
    }
    pos_ = save;
  }

  Operand ParseOperand() {
    Operand op;
    op.pos = PosAt(pos_);
    size_t start = pos_;
    char c = Peek();
    if (c == '.') {
      // A dot opens three forms: ".name" is a field chain, ".5" is a number, and a lone "." is the
      // current value.
      if (pos_ + 1 < text_.size() && IsAlnum(text_[pos_ + 1]) && !IsDigit(text_[pos_ + 1])) {
        op.kind = Operand::Kind::Field;
        ReadFields(&op.fields);
      } else if (pos_ + 1 < text_.size() && IsDigit(text_[pos_ + 1])) {
        ReadNumber(&op);
      } else {
        op.kind = Operand::Kind::Dot;
        ++pos_;
      }
    } else if (c == '$') {
      op.kind = Operand::Kind::Variable;
      op.name = ReadVariableName();
      CheckVariable(op.name, op.pos);
      ReadFields(&op.fields);
    } else if (c == '"') {
      op.kind = Operand::Kind::Literal;
      op.literal = ReadQuoted();
    } else if (c == '`') {
      // Raw strings run to the next backquote, with newlines and backslashes taken literally.
      size_t close = text_.find('`', pos_ + 1);
      if (close == std::string_view::npos) Fail(op.pos, "unterminated raw quoted string");
      op.kind = Operand::Kind::Literal;
      op.literal = json::string(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else if (c == '\'') {
      op.kind = Operand::Kind::Literal;
      op.literal = ReadChar();
    } else if (IsDigit(c) || ((c == '-' || c == '+') && pos_ + 1 < text_.size() &&
                              (IsDigit(text_[pos_ + 1]) || text_[pos_ + 1] == '.'))) {
      ReadNumber(&op);
    } else if (c == '(') {
      ++pos_;
      op.kind = Operand::Kind::SubPipe;
      // The nested pipeline stops at ")" without consuming it. Fields after the parenthesis, as in
      // "(index .a 0).name", apply to its result.
      op.pipe = ParsePipeline(op.pos, false, false, true);
      if (Peek() != ')') Fail(PosAt(pos_), "unclosed left paren");
      ++pos_;
      ReadFields(&op.fields);
    } else if (IsAlnum(c)) {
      // Bare words are limited to true, false, nil and the known functions, so a misspelt function
      // name fails at parse time rather than when rendered.
      std::string word = PeekWord();
      pos_ += word.size();
      if (word == "true" || word == "false") {
        op.kind = Operand::Kind::Literal;
        op.literal = word == "true";
      } else if (word == "nil") {
        op.kind = Operand::Kind::Nil;
      } else if (IsFunction(word)) {
        op.kind = Operand::Kind::Function;
        op.name = word;
      } else {
        Fail(op.pos, fmt::format("function {:?} not defined", word));
      }
    } else if (AtClose()) {
      Fail(op.pos, "missing value");
    } else {
      Fail(op.pos, fmt::format("unexpected {:?} in operand", std::string(1, c)));
    }
    // Cut from exactly what was consumed, trailing field names included.
    op.src = std::string(text_.substr(start, pos_ - start));
    return op;
  }

  void ReadFields(std::vector<std::string>* fields) {
    // A dot with no name character after it is left in place, and ParsePipeline then rejects it as
    // an unexpected character.
    while (Peek() == '.' && pos_ + 1 < text_.size() && IsAlnum(text_[pos_ + 1])) {
      size_t s = ++pos_;
      while (pos_ < text_.size() && IsAlnum(text_[pos_])) ++pos_;
      fields->emplace_back(text_.substr(s, pos_ - s));
    }
  }

  std::string ReadVariableName() {
    // The caller has already seen the "$", which stays part of the name.
    size_t s = pos_++;
    while (pos_ < text_.size() && IsAlnum(text_[pos_])) ++pos_;
    return std::string(text_.substr(s, pos_ - s));
  }

  void CheckVariable(const std::string& name, Pos pos) {
    if (name == "$") return;
    if (std::find(declared_.begin(), declared_.end(), name) == declared_.end()) {
      Fail(pos, fmt::format("undefined variable {:?}", name));
    }
  }

  void ReadNumber(Operand* op) {
    size_t s = pos_;
    if (Peek() == '+' || Peek() == '-') ++pos_;
    bool hex = text_.substr(pos_).starts_with("0x") || text_.substr(pos_).starts_with("0X");
    if (hex) pos_ += 2;
    // Letters are taken too, so that "12ab" is read whole and refused as one bad number. A sign
    // inside the number is accepted only after e or E, as in "1e-3", and not in hex, where e is a
    // digit.
    while (pos_ < text_.size() && (IsAlnum(text_[pos_]) || text_[pos_] == '.' ||
                                   ((text_[pos_] == '+' || text_[pos_] == '-') && !hex &&
                                    (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E')))) {
      ++pos_;
    }
    std::string txt(text_.substr(s, pos_ - s));
    std::string clean;
    for (char ch : txt) {
      // Underscores only group digits: "1_000" is read as 1000.
      if (ch != '_') clean += ch;
    }
    op->kind = Operand::Kind::Literal;
    // strtoll and strtod report overflow through errno and do not reset it on success, so a stale
    // value would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    // Base 10 is fixed, so "010" is ten. A dot or exponent makes a double: "2" is an int64 but
    // "2.0" is not, and WalkRange and the %c verb accept only the int64.
    if (!hex && clean.find_first_of(".eE") == std::string::npos) {
      long long v = std::strtoll(clean.c_str(), &end, 10);
      if (end != nullptr && *end == '\0' && errno == 0) {
        op->literal = static_cast<int64_t>(v);
        return;
      }
    } else if (hex) {
      long long v = std::strtoll(clean.c_str(), &end, 16);
      // A bare "0x" converts just the zero and leaves end at the x, so it falls through to the
      // error.
      if (end != nullptr && *end == '\0' && errno == 0 && clean.find_first_of(".pP") == std::string::npos) {
        op->literal = static_cast<int64_t>(v);
        return;
      }
    } else {
      double v = std::strtod(clean.c_str(), &end);
      if (end != nullptr && *end == '\0' && errno == 0) {
        op->literal = v;
        return;
      }
    }
    Fail(op->pos, fmt::format("bad number syntax: {:?}", txt));
  }

  json::value ReadQuoted() {
    Pos start = PosAt(pos_);
    std::string out;
    ++pos_;
    for (;;) {
      // A line break must be written as an escape here. The error points at the opening quote,
      // where the mistake is easier to find than at the end of the line.
      if (pos_ >= text_.size() || text_[pos_] == '\n') Fail(start, "unterminated quoted string");
      char c = text_[pos_++];
      if (c == '"') return json::string(out);
      if (c != '\\') {
        out += c;
        continue;
      }
      ReadEscape(&out, '"', start);
    }
  }

  json::value ReadChar() {
    Pos start = PosAt(pos_);
    ++pos_;
    std::string out;
    if (pos_ >= text_.size()) Fail(start, "unterminated character constant");
    if (text_[pos_] == '\\') {
      ++pos_;
      ReadEscape(&out, '\'', start);
    } else {
      size_t len = 0;
      DecodeUtf8(text_.substr(pos_), &len);
      // Keeps the position moving when nothing could be decoded.
      if (len == 0) len = 1;
      out = std::string(text_.substr(pos_, len));
      pos_ += len;
    }
    if (Peek() != '\'') Fail(start, "unterminated character constant");
    ++pos_;
    size_t len = 0;
    char32_t cp = DecodeUtf8(out, &len);
    // A character constant is an integer: 'A' yields 65, and it shows as a character again only
    // through verbs such as %c or %q.
    return static_cast<int64_t>(cp);
  }

  void ReadEscape(std::string* out, char quote, Pos start) {
    if (pos_ >= text_.size()) Fail(start, "unterminated quoted string");
    char e = text_[pos_++];
    // Reads exactly n digits. For \x41, v becomes 4 and then 4 * 16 + 1 = 65.
    auto hexDigits = [&](int n) {
      if (pos_ + n > text_.size()) Fail(start, "invalid escape");
      uint32_t v = 0;
      for (int i = 0; i < n; ++i) {
        char h = text_[pos_++];
        int d = IsDigit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) Fail(start, "invalid escape");
        v = v * 16 + d;
      }
      return v;
    };
    switch (e) {
      case 'n': *out += '\n'; break;
      case 't': *out += '\t'; break;
      case 'r': *out += '\r'; break;
      case 'a': *out += '\a'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'v': *out += '\v'; break;
      case '\\': *out += '\\'; break;
      case 'x': *out += static_cast<char>(hexDigits(2)); break;
      case 'u': AppendUtf8(*out, hexDigits(4)); break;
      case 'U': AppendUtf8(*out, hexDigits(8)); break;
      default:
        // Only the quote that encloses the literal can be escaped, so \' is invalid inside double
        // quotes.
        if (e == quote) {
          *out += e;
        } else if (e >= '0' && e <= '7') {
          if (pos_ + 2 > text_.size()) Fail(start, "invalid escape");
          int v = (e - '0') * 64 + (text_[pos_] - '0') * 8 + (text_[pos_ + 1] - '0');
          pos_ += 2;
          *out += static_cast<char>(v);
        } else {
          Fail(start, "invalid escape");
        }
    }
  }

  void ExpectClose(Pos actionPos, std::string_view what) {
    SkipSpace();
    if (text_.substr(pos_).starts_with("-}}")) {
      pos_ += 3;
      // Tells ParseList to strip the start of the next text chunk.
      trimRight_ = true;
      return;
    }
    if (text_.substr(pos_).starts_with("}}")) {
      pos_ += 2;
      return;
    }
    if (pos_ >= text_.size()) Fail(actionPos, fmt::format("unclosed action"));
    Fail(PosAt(pos_), fmt::format("unexpected {:?} in {}", std::string(1, text_[pos_]), what));
  }

  bool AtClose() const {
    // Looks without consuming; ExpectClose does the consuming. A dash is part of the delimiter
    // only after whitespace, the mirror image of the opening rule.
    return text_.substr(pos_).starts_with("}}") ||
           (text_.substr(pos_).starts_with("-}}") && pos_ > 0 && IsSpace(text_[pos_ - 1]));
  }

  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  std::string PeekWord() const {
    size_t e = pos_;
    while (e < text_.size() && IsAlnum(text_[e])) ++e;
    return std::string(text_.substr(pos_, e - pos_));
  }

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  static std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
  }

  Pos PosAt(size_t offset) const {
    auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
    size_t line = static_cast<size_t>(it - lineStarts_.begin());
    return Pos{static_cast<int>(line), static_cast<int>(offset - lineStarts_[line - 1] + 1)};
  }

  [[noreturn]] void Fail(Pos pos, const std::string& message) const {
    throw Failure{fmt::format("template: {}:{}:{}: {}", name_, pos.line, pos.col, message)};
  }

  std::string name_;
  std::string_view text_;
  size_t pos_ = 0;
  bool trimRight_ = false;
  // Number of range bodies open around the current position.
  int rangeDepth_ = 0;
  // Where the latest "else" or "end" began; ParseList sets it just before returning that word.
  Pos stopPos_;
  // Names in scope, innermost last. "$", the root value, is known from the start.
  std::vector<std::string> declared_{"$"};
  std::vector<size_t> lineStarts_;  // offsets where each line begins
};

// ---------------------------------------------------------------- values

// A value during execution. `missing` marks the absent value of a map key that does not exist.
struct Val {
  // Used only while ref is null; literals and computed results are held here.
  json::value own;
  const json::value* ref = nullptr;  // into the data, which outlives the execution
  bool missing = false;
  const json::value& V() const { return ref != nullptr ? *ref : own; }
};

// Not the same as JSON null: Print writes "<no value>" for it, and a field taken from it is
// missing again, where a field taken from null is an error.
Val Missing() {
  Val v;
  v.missing = true;
  return v;
}

// Numbers in the data are held as doubles; template constants and len results stay integers.
// A member of a value that lives in the data is referenced, not copied.
Val Child(const Val& parent, const json::value& v) {
  // As a result, a 3 from the data has the type name "float64" and cannot serve as a range count,
  // while a literal 3 can.
  if (v.is_int64()) return Val{json::value(static_cast<double>(v.as_int64()))};
  if (v.is_uint64()) return Val{json::value(static_cast<double>(v.as_uint64()))};
  // When the parent owns its value, v sits in storage that goes away with the parent, so it is
  // copied below instead.
  if (parent.ref != nullptr && (v.is_string() || v.is_array() || v.is_object())) return Val{json::value(), &v};
  return Val{v};
}

bool IsNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }
double NumberOf(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  return v.as_double();
}

std::string TypeName(const Val& x) {
  if (x.missing) return "<nil>";
  switch (x.V().kind()) {
    case json::kind::null: return "<nil>";
    case json::kind::bool_: return "bool";
    case json::kind::int64: return "int";
    case json::kind::uint64: return "uint64";
    case json::kind::double_: return "float64";
    case json::kind::string: return "string";
    case json::kind::array: return "[]interface {}";
    case json::kind::object: return "map[string]interface {}";
  }
  return "?";
}

// "%v" of a value.
std::string FormatV(const Val& x) {
  if (x.missing) return "<nil>";
  std::string out;
  // Same settings as in Print. Only an absent value differs between the two.
  AppendValueV(out, x.V(), 6, IntegerForm::kExactAtTop);
  return out;
}

bool Truth(const Val& x) {
  if (x.missing) return false;
  const auto& v = x.V();
  switch (v.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v.as_bool();
    case json::kind::int64:
    case json::kind::uint64:
    // Any non-zero number is true, whichever of the three numeric forms holds it.
    case json::kind::double_: return NumberOf(v) != 0;
    case json::kind::string: return !v.as_string().empty();
    case json::kind::array: return !v.as_array().empty();
    case json::kind::object: return !v.as_object().empty();
  }
  return false;
}

// ---------------------------------------------------------------- printf

size_t CountCodepoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 0;
    DecodeUtf8(s.substr(i), &len);
    // An undecodable position still counts as one character of one byte, or the loop would not
    // end.
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string Pad(std::string s, int width, bool left, bool zero) {
  // Width is measured in code points, so accented text lines up. Zeros go between sign and digits:
  // "-5" at width 4 becomes "-005", or two spaces and "-5" without the zero flag.
  size_t n = CountCodepoints(s);
  if (width <= 0 || n >= static_cast<size_t>(width)) return s;
  size_t fill = static_cast<size_t>(width) - n;
  if (left) return s + std::string(fill, ' ');
  if (zero) {
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, signLen) + std::string(fill, '0') + s.substr(signLen);
  }
  return std::string(fill, ' ') + s;
}

std::string Sprintf(std::string_view f, const std::vector<Val>& args) {
  std::string out;
  // Next unused argument. Each verb takes one, except "%%", which takes none. Mismatches are
  // reported inside the output rather than as a Failure: "%d" with nothing left gives
  // "%!d(MISSING)".
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, plus = false, zero = false, space = false, sharp = false;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') left = true;
      else if (fl == '+') plus = true;
      else if (fl == '0') zero = true;
      else if (fl == ' ') space = true;
      else if (fl == '#') sharp = true;
      else break;
    }
    // -1 means not given. The loop lifts it to 0 before the first digit, so "12" yields 1 and then
    // 12. A dot without digits sets precision 0.
    int width = -1, prec = -1;
    while (i < f.size() && IsDigit(f[i])) width = std::max(width, 0) * 10 + (f[i++] - '0');
    if (i < f.size() && f[i] == '.') {
      ++i;
      prec = 0;
      while (i < f.size() && IsDigit(f[i])) prec = prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Val& a = args[argi++];
    const json::value& v = a.V();
    auto bad = [&] { return fmt::format("%!{}({}={})", verb, TypeName(a), FormatV(a)); };
    std::string s;
    switch (verb) {
      case 'v':
        s = FormatV(a);
        break;
      case 's':
        s = FormatV(a);
        // Precision cuts by code points, so a multi-byte character is not split: "%.2s" of "héllo"
        // gives "hé", which is three bytes.
        if (prec >= 0 && !a.missing && v.is_string()) {
          std::string_view sv = v.as_string();
          size_t bytes = 0;
          for (int k = 0; k < prec && bytes < sv.size(); ++k) {
            size_t len = 0;
            DecodeUtf8(sv.substr(bytes), &len);
            bytes += len == 0 ? 1 : len;
          }
          s = std::string(sv.substr(0, bytes));
        }
        break;
      case 'q':
        if (!a.missing && v.is_string()) {
          s = Quote(v.as_string());
        } else if (!a.missing && v.is_int64()) {
          // An integer under %q is shown as a quoted character: 65 gives 'A'.
          std::string r;
          AppendUtf8(r, static_cast<char32_t>(v.as_int64()));
          s = "'" + r + "'";
        } else {
          s = bad();
        }
        break;
      case 'd':
      case 'x':
      case 'X':
      case 'o':
      case 'b': {
        // Integers from the data arrive as doubles, so a double without a fraction is accepted:
        // 3.0 prints as 3, while 3.5 gets the error marker.
        if (a.missing || !IsNumber(v) || (v.is_double() && std::trunc(v.as_double()) != v.as_double())) {
          if (!a.missing && v.is_string() && (verb == 'x' || verb == 'X')) {
            static constexpr char kLower[] = "0123456789abcdef";
            static constexpr char kUpper[] = "0123456789ABCDEF";
            const char* digits = verb == 'x' ? kLower : kUpper;
            // Text under x or X is written as two digits per byte: "AZ" gives "415a" for x.
            for (unsigned char ch : std::string_view(v.as_string())) {
              s += digits[ch >> 4];
              s += digits[ch & 15];
            }
            break;
          }
          s = bad();
          break;
        }
        bool neg = NumberOf(v) < 0;
        unsigned long long u = 0;
        if (v.is_uint64()) {
          u = v.as_uint64();
        } else if (v.is_int64()) {
          // Negating in unsigned arithmetic also covers the smallest int64, whose positive
          // counterpart does not fit in int64.
          u = neg ? 0ULL - static_cast<unsigned long long>(v.as_int64()) : static_cast<unsigned long long>(v.as_int64());
        } else if (std::fabs(v.as_double()) < 1.8e19) {
          // The bound lies below 2^64, so this conversion is defined. Larger values go through fmt
          // for d and get the error marker for the other bases.
          u = static_cast<unsigned long long>(std::fabs(v.as_double()));
        } else if (verb == 'd') {
          s = fmt::format("{:.0f}", v.as_double());
          break;
        } else {
          s = bad();
          break;
        }
        std::string digits = verb == 'd'   ? fmt::format("{}", u)
                             : verb == 'x' ? fmt::format("{:x}", u)
                             : verb == 'X' ? fmt::format("{:X}", u)
                             : verb == 'o' ? fmt::format("{:o}", u)
                                           : fmt::format("{:b}", u);
        if (sharp && verb == 'x') digits = "0x" + digits;
        if (sharp && verb == 'X') digits = "0X" + digits;
        // The sign is kept apart from the magnitude, so -255 under x prints as "-ff" and not as a
        // two's complement pattern.
        s = (neg ? "-" : plus ? "+" : space ? " " : "") + digits;
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        if (a.missing || !IsNumber(v)) {
          s = bad();
          break;
        }
        double d = NumberOf(v);
        if (verb == 'g' || verb == 'G') {
          // The inner call builds the format text: precision 3 with g gives "{:.3g}", which the
          // outer call applies to d.
          s = prec < 0 ? FormatNumberV(d, 6) : fmt::format(fmt::runtime(fmt::format("{{:.{}{}}}", prec, verb)), d);
        } else {
          int p = prec < 0 ? 6 : prec;
          char fv = verb == 'F' ? 'f' : verb;
          s = fmt::format(fmt::runtime(fmt::format("{{:.{}{}}}", p, fv)), d);
        }
        if (plus && d >= 0) s = "+" + s;
        else if (space && d >= 0) s = " " + s;
        break;
      }
      case 't':
        s = !a.missing && v.is_bool() ? (v.as_bool() ? "true" : "false") : bad();
        break;
      case 'T':
        s = TypeName(a);
        break;
      case 'c':
        if (!a.missing && v.is_int64()) {
          AppendUtf8(s, static_cast<char32_t>(v.as_int64()));
        } else {
          s = bad();
        }
        break;
      default:
        s = fmt::format("%!{}({}={})", verb, TypeName(a), FormatV(a));
    }
    // The left flag overrides the zero flag, and s, v and q are padded with spaces even when zeros
    // are asked for.
    out += Pad(std::move(s), width, left, zero && !left && verb != 's' && verb != 'v' && verb != 'q');
  }
  // Arguments that no verb used are listed with their types at the end.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]) + "=" + FormatV(args[k]);
    }
    out += ")";
  }
  return out;
}

// fmt.Sprint: operands are separated by a space when neither side is a text.
std::string Sprint(const std::vector<Val>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    bool isStr = !args[i].missing && args[i].V().is_string();
    // The operands 1, 2, "a", 3 give "1 2a3": a space between the two numbers and none next to the
    // text.
    if (i > 0 && !isStr && !(!args[i - 1].missing && args[i - 1].V().is_string())) out += ' ';
    out += FormatV(args[i]);
  }
  return out;
}


std::string JsEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      // The angle brackets, ampersand and equals sign are escaped along with the quotes, so an
      // escaped "</script>" no longer contains a bracket.
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Works on bytes, not characters: "a b&c" becomes "a+b%26c", and a two-byte UTF-8 letter
    // becomes two escapes.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// ---------------------------------------------------------------- execution

struct BreakSignal {};
// Like BreakSignal, carries no data; the throw alone unwinds nested If and With nodes up to
// WalkRange.
struct ContinueSignal {};

class Executor {
 public:
  Executor(const Template& t, const json::value& data) : t_(t) {
    // Passing the data as its own parent makes a text, array or object root a reference, not a
    // copy, and turns an integer root into a double. The data must therefore outlive this
    // Executor.
    dot_ = Child(Val{json::value(), &data}, data);
    vars_.emplace_back("$", dot_);
  }

  std::string Run() {
    Walk(t_.root);
    // Moves the output away, so an Executor is good for one run.
    return std::move(out_);
  }

 private:
  void Walk(const std::vector<Node>& list) {
    for (const auto& n : list) WalkNode(n);
  }

  void WalkNode(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Text:
        out_ += n.text;
        return;
      case Node::Kind::Action: {
        size_t mark = vars_.size();
        Val v = EvalPipeline(*n.pipe);
        // A declaration prints nothing and stays visible until the enclosing structure ends.
        (void)mark;
        if (n.pipe->decl.empty()) Print(v);
        return;
      }
      case Node::Kind::If:
      case Node::Kind::With: {
        size_t mark = vars_.size();
        Val v = EvalPipeline(*n.pipe);
        if (Truth(v)) {
          if (n.kind == Node::Kind::With) {
            // Not restored if a break or continue unwinds through here; WalkRange puts back both
            // the dot and the variables in that case.
            Val saved = std::move(dot_);
            dot_ = v;
            Walk(n.list);
            dot_ = std::move(saved);
          } else {
            Walk(n.list);
          }
        } else {
          Walk(n.elseList);
        }
        // Drops the variable declared in the header along with those of the branch that ran.
        vars_.resize(mark);
        return;
      }
      case Node::Kind::Range:
        WalkRange(n);
        return;
      case Node::Kind::Break:
        throw BreakSignal{};
      case Node::Kind::Continue:
        throw ContinueSignal{};
    }
  }

  void WalkRange(const Node& n) {
    size_t mark = vars_.size();
    const Pipeline& p = *n.pipe;
    // The range variables are set per iteration, not by the pipeline evaluation itself.
    Val v = EvalCommands(p, p.cmds);
    // Filled before the body runs, so assignments made in the body do not change what is iterated.
    std::vector<std::pair<Val, Val>> items;  // key or index, element
    if (v.missing || v.V().is_null()) {
      // Nothing to iterate.
    } else if (v.V().is_array()) {
      int64_t i = 0;
      for (const auto& e : v.V().as_array()) items.emplace_back(Val{json::value(i++)}, Child(v, e));
    } else if (v.V().is_object()) {
      std::vector<std::pair<std::string, const json::value*>> members;
      for (const auto& kv : v.V().as_object()) members.emplace_back(std::string(kv.key()), &kv.value());
      // Members are visited in byte order of their keys, which makes the output independent of the
      // order the object stores them in.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, mv] : members) items.emplace_back(Val{json::value(k)}, Child(v, *mv));
    } else if (v.V().is_int64()) {
      // An integer n counts from 0 to n - 1, with key and element alike. Zero or a negative number
      // leaves no items and selects the else branch. Integers taken from the data are doubles by
      // now and end in the error below.
      for (int64_t i = 0; i < v.V().as_int64(); ++i) items.emplace_back(Val{json::value(i)}, Val{json::value(i)});
    } else {
      Fail(p.pos, p.src, fmt::format("range can't iterate over {}", FormatV(v)));
    }
    if (items.empty()) {
      Walk(n.elseList);
      vars_.resize(mark);
      return;
    }
    Val saved = dot_;
    for (auto& [key, elem] : items) {
      // Removes the variables of the previous round, including those left behind when a continue
      // cut it short.
      vars_.resize(mark);
      // A single variable receives the element, not the key.
      if (p.decl.size() == 1) {
        vars_.emplace_back(p.decl[0], elem);
      } else if (p.decl.size() == 2) {
        vars_.emplace_back(p.decl[0], key);
        vars_.emplace_back(p.decl[1], elem);
      }
      // Set anew each round, which also undoes a With that a continue jumped out of.
      dot_ = elem;
      try {
        Walk(n.list);
      } catch (const BreakSignal&) {
        break;
      } catch (const ContinueSignal&) {
        continue;
      }
    }
    // Reached after a break as well, so the dot and variable stack are as they were on entry.
    dot_ = std::move(saved);
    vars_.resize(mark);
  }

  void Print(const Val& v) {
    if (v.missing) {
      out_ += "<no value>";
      return;
    }
    AppendValueV(out_, v.V(), 6, IntegerForm::kExactAtTop);
  }

  Val EvalPipeline(const Pipeline& p) {
    // The value is bound after it is computed and is also returned, so "{{if $x := .a}}" both
    // declares $x and tests it.
    Val v = EvalCommands(p, p.cmds);
    if (!p.decl.empty()) {
      if (p.assign) {
        SetVar(p.decl[0], v, p);
      } else {
        vars_.emplace_back(p.decl[0], v);
      }
    }
    return v;
  }

  Val EvalCommands(const Pipeline& p, const std::vector<Command>& cmds) {
    Val v;
    bool hasPrev = false;
    for (const auto& cmd : cmds) {
      // piped points at v itself. That works because the call returns a new value before the
      // assignment overwrites the old one.
      v = EvalCommand(p, cmd, hasPrev ? &v : nullptr);
      hasPrev = true;
    }
    return v;
  }

  Val EvalCommand(const Pipeline& p, const Command& cmd, const Val* piped) {
    const Operand& first = cmd.args[0];
    if (first.kind == Operand::Kind::Function) return CallFunction(p, cmd, piped);
    // A plain value takes neither arguments nor a piped value, so "{{.a .b}}" fails here.
    if (cmd.args.size() > 1 || piped != nullptr) {
      Fail(cmd.pos, p.src, fmt::format("can't give argument to non-function {}", first.src));
    }
    if (first.kind == Operand::Kind::Nil) Fail(cmd.pos, p.src, "nil is not a command");
    return EvalOperand(p, first);
  }

  Val EvalOperand(const Pipeline& p, const Operand& op) {
    switch (op.kind) {
      case Operand::Kind::Dot:
        return dot_;
      case Operand::Kind::Field:
        return Fields(p, op, dot_);
      case Operand::Kind::Variable:
        return Fields(p, op, GetVar(op.name, op, p));
      case Operand::Kind::Literal:
        return Val{op.literal};
      case Operand::Kind::Nil:
        return Val{json::value()};
      case Operand::Kind::SubPipe:
        return Fields(p, op, EvalCommands(*op.pipe, op.pipe->cmds));
      case Operand::Kind::Function: {
        // A function name in argument position is called at once without arguments, through a
        // command made up for it.
        Command cmd;
        cmd.pos = op.pos;
        cmd.args.push_back(op);
        return CallFunction(p, cmd, nullptr);
      }
    }
    return Missing();
  }

  Val Fields(const Pipeline& p, const Operand& op, Val base) {
    for (const auto& f : op.fields) {
      // With no key "a", ".a.b" is quietly missing. If "a" is present but null, the next line
      // raises an error instead.
      if (base.missing) return Missing();
      if (base.V().is_null()) Fail(op.pos, op.src, fmt::format("nil pointer evaluating interface {{}}.{}", f));
      if (!base.V().is_object()) {
        Fail(op.pos, op.src, fmt::format("can't evaluate field {} in type {}", f, TypeName(base)));
      }
      const auto& obj = base.V().as_object();
      auto it = obj.find(f);
      if (it == obj.end()) {
        base = Missing();
      } else {
        // Built before base is overwritten, because the iterator may point into a value that base
        // itself owns.
        Val next = Child(base, it->value());
        base = std::move(next);
      }
    }
    (void)p;
    return base;
  }

  Val GetVar(const std::string& name, const Operand& op, const Pipeline& p) {
    // Searched from the back so that an inner declaration hides an outer one of the same name. "$"
    // sits in the first slot for the whole run.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    Fail(op.pos, p.src, fmt::format("undefined variable: {}", name));
  }

  void SetVar(const std::string& name, const Val& v, const Pipeline& p) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        // Writes to the slot where the name was declared. A variable from outside a range thus
        // keeps a value assigned in the body, since the cut back to the mark does not reach it.
        it->second = v;
        return;
      }
    }
    Fail(p.pos, p.src, fmt::format("undefined variable: {}", name));
  }

  std::vector<Val> Args(const Pipeline& p, const Command& cmd, const Val* piped) {
    std::vector<Val> args;
    for (size_t i = 1; i < cmd.args.size(); ++i) args.push_back(EvalOperand(p, cmd.args[i]));
    // The piped value becomes the last argument: "b" piped into printf "%s-%s" "a" gives "a-b".
    if (piped != nullptr) args.push_back(*piped);
    return args;
  }

  Val CallFunction(const Pipeline& p, const Command& cmd, const Val* piped) {
    const std::string& fn = cmd.args[0].name;
    Pos pos = cmd.pos;
    // Fail throws, so the code after a call to this lambda can rely on the failed condition being
    // false.
    auto fail = [&](const std::string& msg) { Fail(pos, p.src, fmt::format("error calling {}: {}", fn, msg)); };
    size_t argc = cmd.args.size() - 1 + (piped != nullptr ? 1 : 0);
    auto wantArgs = [&](size_t n) {
      if (argc != n) Fail(pos, p.src, fmt::format("wrong number of args for {}: want {} got {}", fn, n, argc));
    };
    // Handled before Args is called, since that would evaluate all operands and defeat the short
    // circuit.
    if (fn == "and" || fn == "or") {
      if (argc == 0) Fail(pos, p.src, fmt::format("wrong number of args for {}: want at least 1 got 0", fn));
      // Short-circuit: the first operand that decides is the result.
      Val v;
      for (size_t i = 1; i <= cmd.args.size(); ++i) {
        // The index one past the written operands stands for the piped value, which is tested
        // last. The result is the deciding operand itself, not a bool; if none decides, it is the
        // last one.
        if (i == cmd.args.size()) {
          if (piped == nullptr) break;
          v = *piped;
        } else {
          v = EvalOperand(p, cmd.args[i]);
        }
        if (Truth(v) == (fn == "or")) return v;
      }
      return v;
    }
    std::vector<Val> args = Args(p, cmd, piped);
    if (fn == "not") {
      wantArgs(1);
      return Val{json::value(!Truth(args[0]))};
    }
    if (fn == "len") {
      wantArgs(1);
      const Val& a = args[0];
      if (!a.missing) {
        // Counts bytes, so a two-byte letter adds 2.
        if (a.V().is_string()) return Val{json::value(static_cast<int64_t>(a.V().as_string().size()))};
        if (a.V().is_array()) return Val{json::value(static_cast<int64_t>(a.V().as_array().size()))};
        if (a.V().is_object()) return Val{json::value(static_cast<int64_t>(a.V().as_object().size()))};
      }
      fail(fmt::format("len of type {}", TypeName(a)));
    }
    if (fn == "index") {
      if (args.empty()) Fail(pos, p.src, "wrong number of args for index: want at least 1 got 0");
      Val item = args[0];
      // Each key goes one level deeper into the previous result: index .m "k" 2 takes member "k"
      // of .m and then its element 2.
      for (size_t i = 1; i < args.size(); ++i) {
        const Val& key = args[i];
        if (item.missing || item.V().is_null()) fail("index of untyped nil");
        if (item.V().is_array() || item.V().is_string()) {
          // Indexes from the data are doubles, so any number without a fraction is accepted.
          if (key.missing || !IsNumber(key.V()) || std::trunc(NumberOf(key.V())) != NumberOf(key.V())) {
            fail(fmt::format("cannot index slice/array with type {}", TypeName(key)));
          }
          double idx = NumberOf(key.V());
          size_t size = item.V().is_array() ? item.V().as_array().size() : item.V().as_string().size();
          if (idx < 0 || idx >= static_cast<double>(size)) fail(fmt::format("index out of range: {}", FormatV(key)));
          if (item.V().is_array()) {
            // As in Fields, the new value is made first because the old item may own the element.
            Val next = Child(item, item.V().as_array()[static_cast<size_t>(idx)]);
            item = std::move(next);
          } else {
            // Indexing a text yields the byte as an integer: index "A" 0 is 65.
            item = Val{json::value(static_cast<int64_t>(
                static_cast<unsigned char>(item.V().as_string()[static_cast<size_t>(idx)])))};
          }
        } else if (item.V().is_object()) {
          if (key.missing || !key.V().is_string()) {
            fail(fmt::format("value has type {}; should be string", TypeName(key)));
          }
          const auto& obj = item.V().as_object();
          auto it = obj.find(key.V().as_string());
          // An absent key is not an error here, unlike an index out of range.
          Val next = it == obj.end() ? Missing() : Child(item, it->value());
          item = std::move(next);
        } else {
          fail(fmt::format("can't index item of type {}", TypeName(item)));
        }
      }
      return item;
    }
    if (fn == "slice") {
      if (args.empty()) Fail(pos, p.src, "wrong number of args for slice: want at least 1 got 0");
      const Val& item = args[0];
      if (item.missing || !(item.V().is_array() || item.V().is_string())) {
        fail(fmt::format("can't slice item of type {}", TypeName(item)));
      }
      size_t size = item.V().is_array() ? item.V().as_array().size() : item.V().as_string().size();
      std::vector<size_t> idx;
      for (size_t i = 1; i < args.size(); ++i) {
        const Val& k = args[i];
        // An index equal to the size is allowed because the upper bound is exclusive.
        if (k.missing || !IsNumber(k.V()) || NumberOf(k.V()) < 0 || NumberOf(k.V()) > static_cast<double>(size)) {
          fail(fmt::format("index out of range: {}", FormatV(k)));
        }
        idx.push_back(static_cast<size_t>(NumberOf(k.V())));
      }
      if (idx.size() > 2) fail("too many slice indexes");
      // Missing bounds default to the whole value: slice "hello" 1 3 gives "el", and slice "hello"
      // 2 gives "llo".
      size_t lo = idx.size() > 0 ? idx[0] : 0;
      size_t hi = idx.size() > 1 ? idx[1] : size;
      if (lo > hi) fail(fmt::format("invalid slice index: {} > {}", lo, hi));
      if (item.V().is_string()) return Val{json::value(std::string(item.V().as_string()).substr(lo, hi - lo))};
      json::array out;
      // Elements are copied in their stored form; Child still turns integers into doubles when
      // they are read later.
      for (size_t i = lo; i < hi; ++i) out.push_back(item.V().as_array()[i]);
      return Val{json::value(std::move(out))};
    }
    if (fn == "printf") {
      if (args.empty()) Fail(pos, p.src, "wrong number of args for printf: want at least 1 got 0");
      if (args[0].missing || !args[0].V().is_string()) {
        fail(fmt::format("wrong type for value; expected string; got {}", TypeName(args[0])));
      }
      std::vector<Val> rest(args.begin() + 1, args.end());
      return Val{json::value(Sprintf(args[0].V().as_string(), rest))};
    }
    if (fn == "print") return Val{json::value(Sprint(args))};
    if (fn == "println") {
      std::string out;
      for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        out += FormatV(args[i]);
      }
      return Val{json::value(out + "\n")};
    }
    if (fn == "html" || fn == "js" || fn == "urlquery") {
      // A single text is escaped as it stands. Other arguments are first joined by the spacing
      // rules of Sprint.
      std::string s = args.size() == 1 && !args[0].missing && args[0].V().is_string()
                          ? std::string(args[0].V().as_string())
                          : Sprint(args);
      if (fn == "html") return Val{json::value(HtmlEscape(s))};
      if (fn == "js") return Val{json::value(JsEscape(s))};
      return Val{json::value(QueryEscape(s))};
    }
    // Comparisons.
    if (fn == "eq") {
      if (args.size() < 2) Fail(pos, p.src, "wrong number of args for eq: want at least 2");
      for (size_t i = 1; i < args.size(); ++i) {
        // True as soon as the first argument equals one of the others. Later arguments are then
        // not compared, so a mismatched type among them raises no error.
        if (Compare(args[0], args[i], true, fail) == 0) return Val{json::value(true)};
      }
      return Val{json::value(false)};
    }
    wantArgs(2);
    if (fn == "ne") return Val{json::value(Compare(args[0], args[1], true, fail) != 0)};
    int c = Compare(args[0], args[1], false, fail);
    if (fn == "lt") return Val{json::value(c < 0)};
    if (fn == "le") return Val{json::value(c <= 0)};
    if (fn == "gt") return Val{json::value(c > 0)};
    return Val{json::value(c >= 0)};
  }

  // -1, 0, 1; for equality tests any non-zero means "different".
  template <class FailFn>
  static int Compare(const Val& a, const Val& b, bool equality, FailFn& fail) {
    bool aNil = a.missing || a.V().is_null();
    bool bNil = b.missing || b.V().is_null();
    if (aNil || bNil) {
      // Null and missing count as the same thing. They can be tested for equality against any
      // value but have no order.
      if (!equality) fail("invalid type for comparison");
      return aNil && bNil ? 0 : 1;
    }
    if (IsNumber(a.V()) && IsNumber(b.V())) {
      // Compared as doubles, so a literal 1 equals a 1 that came from the data.
      double x = NumberOf(a.V()), y = NumberOf(b.V());
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.V().is_string() && b.V().is_string()) {
      // Texts are ordered by bytes, so "Z" comes before "a".
      int c = std::string_view(a.V().as_string()).compare(std::string_view(b.V().as_string()));
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.V().is_bool() && b.V().is_bool()) {
      if (!equality) fail("invalid type for comparison");
      return a.V().as_bool() == b.V().as_bool() ? 0 : 1;
    }
    if (a.V().is_array() || a.V().is_object() || b.V().is_array() || b.V().is_object()) {
      fail(fmt::format("non-comparable type {}", TypeName(a.V().is_array() || a.V().is_object() ? a : b)));
    }
    fail("incompatible types for comparison");
    return 1;
  }

  [[noreturn]] void Fail(Pos pos, const std::string& src, const std::string& message) const {
    // The source name, position and quoted pipeline all come from the parse tree, so the original
    // text is not needed at run time.
    throw Failure{fmt::format("template: {}:{}:{}: executing {:?} at <{}>: {}", t_.name, pos.line, pos.col, t_.name,
                              src, message)};
  }

  const Template& t_;
  std::string out_;
  // The value that "." refers to; With and Range replace it while their bodies run.
  Val dot_;
  // A stack of bindings. Structures note its size on entry and cut it back on exit, which is how
  // scopes end.
  std::vector<std::pair<std::string, Val>> vars_;
};

}  // namespace

Result<std::shared_ptr<const Template>> Parse(std::string_view name, std::string_view text) {
  try {
    auto t = std::make_shared<Template>();
    t->name = std::string(name);
    // Parsing finishes before this call returns, so the view of text held by the parser does not
    // outlast it.
    Parser parser(name, text);
    t->root = parser.ParseAll();
    return std::shared_ptr<const Template>(std::move(t));
  } catch (const Failure& f) {
    return Error(f.message);
  }
}

Result<std::string> Execute(const Template& tmpl, const boost::json::value& data) {
  try {
    Executor ex(tmpl, data);
    return ex.Run();
  } catch (const Failure& f) {
    // Output produced before the failure is dropped with the Executor; the caller gets either the
    // full text or an error.
    return Error(f.message);
  } catch (const BreakSignal&) {
    return Error("template: " + tmpl.name + ": break outside range");
  } catch (const ContinueSignal&) {
    return Error("template: " + tmpl.name + ": continue outside range");
  }
}

const std::string& Name(const Template& tmpl) { return tmpl.name; }

}  // namespace quivra::texttemplate
