/*
 * Checks a text template engine by comparing whole output strings, for results and errors alike.
 * The table tests send each template through one helper that parses it, executes it and folds a
 * failure of either stage into the returned string, so a single comparison also shows which stage
 * failed. Unless a caller passes other data, the helper uses one shared JSON document. The last
 * test calls the engine directly, because it needs one parsed template to serve two runs.
 */
#include "util/text_template.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quivra::texttemplate {
namespace {

// Many cases depend on these exact values. obj and kv list their keys out of order, which lets the
// map cases prove sorting. mid and big lie on either side of the switch to exponent form: 123456
// prints as it stands, 1000000 as 1e+06. The key nope must stay absent, since it serves as the
// missing one.
constexpr const char* kData = R"({
  "name": "Ada", "n": 3, "big": 1000000, "mid": 123456, "tiny": 0.00001, "pi": 3.25, "neg": -2,
  "t": true, "f": false, "nul": null, "empty": "", "zero": 0,
  "list": ["a", "b", "c"], "nums": [1, 2.5, 1e6], "none": [],
  "obj": {"b": 2, "a": "x", "inner": {"deep": "yes"}}, "kv": {"z": 1, "y": 2},
  "weird key": "w", "id": "42", "html": "<a href=\"x\">&'</a>", "q": "a b&c=d/é"
})";

// The prefix tells a template that never ran (PARSE) from one that failed on its data (EXEC).
// Normal output gets no prefix, so an error case that wrongly succeeds still mismatches.
std::string Render(std::string_view text, const char* data = kData) {
  auto t = Parse("t", text);
  if (!t.ok()) return "PARSE: " + t.error().message();
  // boost::json::parse throws on malformed JSON, so broken test data surfaces as an exception, not
  // as an EXEC string.
  auto out = Execute(*t.value(), boost::json::parse(data));
  if (!out.ok()) return "EXEC: " + out.error().message();
  return out.value();
}

TEST(TextTemplateTest, RendersActions) {
  struct Case {
    const char* name;
    // A trim marker removes newlines as well as blanks, so the text around .name closes up to
    // aAdab. With no blank after it, as in {{-3}}, the minus belongs to the number. In the loop
    // case continue skips b and break stops at c before it prints, which leaves only a.
    const char* text;
    // Numbers from the data are float64 even when written as 3, while a literal 1 is an int.
    // printf "%d" still accepts an integral float, so .big gives 1000000, but %x refuses 1e20.
    // print puts a blank between two operands only when neither is a string: 1 2 "a" 3 becomes 1
    // 2a3.
    const char* want;
  } cases[] = {
      {"plain text", "hello", "hello"},
      {"field", "hi {{.name}}!", "hi Ada!"},
      {"nested field", "{{.obj.inner.deep}}", "yes"},
      {"absent field", "[{{.nope}}]", "[<no value>]"},
      {"absent nested", "[{{.nope.deeper}}]", "[<no value>]"},
      {"null", "{{.nul}}", "<nil>"},
      {"integer data", "{{.n}}", "3"},
      {"million", "{{.big}}", "1e+06"},
      {"below million", "{{.mid}}", "123456"},
      {"small", "{{.tiny}}", "1e-05"},
      {"fraction", "{{.pi}}", "3.25"},
      {"negative", "{{.neg}}", "-2"},
      {"bools", "{{.t}} {{.f}}", "true false"},
      {"list", "{{.list}}", "[a b c]"},
      {"number list", "{{.nums}}", "[1 2.5 1e+06]"},
      {"map sorted", "{{.obj}}", "map[a:x b:2 inner:map[deep:yes]]"},
      {"index map", R"({{ index . "id" }})", "42"},
      {"index key with blank", R"({{index . "weird key"}})", "w"},
      {"index absent", R"({{index . "nope"}})", "<no value>"},
      {"index list", "{{index .list 1}}", "b"},
      {"index nested", R"({{index .obj "inner" "deep"}})", "yes"},
      {"dot", "{{with .obj.inner}}{{.}}{{end}}", "map[deep:yes]"},
      {"root variable", "{{with .obj}}{{$.name}}{{end}}", "Ada"},
      {"literals", "{{1}} {{1.5}} {{\"s\\t\"}} {{`raw\\n`}} {{true}} {{0x10}} {{'a'}} {{-3}}", "1 1.5 s\t raw\\n true 16 97 -3"},
      {"if true", "{{if .t}}yes{{end}}", "yes"},
      {"if else", "{{if .f}}yes{{else}}no{{end}}", "no"},
      {"else if", "{{if .f}}1{{else if .zero}}2{{else if .n}}3{{else}}4{{end}}", "3"},
      {"else if falls through", "{{if .f}}1{{else if .zero}}2{{else}}4{{end}}", "4"},
      {"truthiness", "{{if .empty}}a{{end}}{{if .none}}b{{end}}{{if .nope}}c{{end}}{{if .nul}}d{{end}}{{if .list}}e{{end}}", "e"},
      {"with else", "{{with .nope}}x{{else}}none{{end}}", "none"},
      {"else with", "{{with .nope}}x{{else with .name}}{{.}}{{end}}", "Ada"},
      {"range list", "{{range .list}}<{{.}}>{{end}}", "<a><b><c>"},
      {"range index and value", "{{range $i, $v := .list}}{{$i}}={{$v}};{{end}}", "0=a;1=b;2=c;"},
      {"range map sorted", "{{range $k, $v := .kv}}{{$k}}:{{$v}} {{end}}", "y:2 z:1 "},
      {"range value variable", "{{range $v := .list}}{{$v}}{{end}}", "abc"},
      {"range else", "{{range .none}}x{{else}}empty{{end}}", "empty"},
      {"range absent", "{{range .nope}}x{{else}}empty{{end}}", "empty"},
      {"range integer", "{{range 3}}{{.}}{{end}}", "012"},
      {"break and continue", "{{range .list}}{{if eq . \"b\"}}{{continue}}{{end}}{{if eq . \"c\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"variables", "{{$x := .name}}{{$x}}{{$x = \"Bob\"}} {{$x}}", "Ada Bob"},
      {"variable field", "{{$o := .obj}}{{$o.inner.deep}}", "yes"},
      {"eq", "{{eq .name \"Ada\"}} {{eq .n 3}} {{eq .n 1 2 3}} {{ne .n 3}}", "true true true false"},
      {"ordering", "{{lt .n 4}} {{le .n 3}} {{gt .pi 3}} {{ge \"a\" \"b\"}}", "true true true false"},
      {"nil equality", "{{eq .nul nil}} {{eq .nope nil}}", "true true"},
      {"logic", "{{and .t .n}} {{and .t .zero}} {{or .zero .name}} {{or .zero .empty}} {{not .t}}", "3 0 Ada  false"},
      {"len", "{{len .list}} {{len .name}} {{len .obj}}", "3 3 3"},
      {"pipeline", "{{.name | printf \"%s!\"}}", "Ada!"},
      {"pipeline into len", "{{.list | len}}", "3"},
      {"parenthesised", "{{(index .obj \"inner\").deep}} {{len (index .list 0)}}", "yes 1"},
      {"printf verbs", R"({{printf "%v|%s|%d|%q|%f|%t|%5.2f|%-4s|%03d|%x|%%" .pi .name .n .name .pi .t .pi "ab" 7 255}})",
       "3.25|Ada|3|\"Ada\"|3.250000|true| 3.25|ab  |007|ff|%"},
      {"printf data number as integer", R"({{printf "%d" .big}})", "1000000"},
      {"printf huge integral number", R"({{printf "%d|%x" 1e20 1e20}})", "100000000000000000000|%!x(float64=1e+20)"},
      {"printf mismatches", R"({{printf "%d %t" .name}})", "%!d(string=Ada) %!t(MISSING)"},
      {"printf extra", R"({{printf "x" 1}})", "x%!(EXTRA int=1)"},
      {"printf absent", R"({{printf "%v" .nope}})", "<nil>"},
      {"print", R"({{print 1 2 "a" 3}})", "1 2a3"},
      {"html", "{{html .html}}", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;"},
      {"js", "{{js .html}}", "\\u003Ca href\\u003D\\\"x\\\"\\u003E\\u0026\\'\\u003C/a\\u003E"},
      {"urlquery", "{{urlquery .q}}", "a+b%26c%3Dd%2F%C3%A9"},
      {"slice", "{{slice .list 1}} {{slice .name 0 2}}", "[b c] Ad"},
      {"computed values", "{{index (slice .list 1) 0}}{{range slice .nums 1}}/{{.}}{{end}}{{(index (slice .list 2) 0)}}", "b/2.5/1e+06c"},
      {"trim markers", "a  {{- .name -}}  \n b", "aAdab"},
      {"trim keeps negative numbers", "{{-3}}", "-3"},
      {"comment", "a{{/* hidden */}}b{{- /* trimmed */ -}} c", "abc"},
      {"path template", "/srv/{{.name}}/{{index . \"id\"}}.txt", "/srv/Ada/42.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.text), c.want);
  }
}

// Lines and columns count from 1. Errors about a whole action point at its opening braces, those
// about a token at the token. In the scope case the first three actions take 9, 11 and 7 columns
// and the next braces two, which puts the last $x at column 30; it is undefined there because its
// scope ended with the if.
TEST(TextTemplateTest, ParseErrorsCarryNameLineAndColumn) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{.a", "PARSE: template: t:1:1: unclosed action"},
      {"ok\n  {{if .a}}x", "PARSE: template: t:2:3: unexpected EOF in {{if}}"},
      {"{{end}}", "PARSE: template: t:1:1: unexpected {{end}}"},
      {"{{else}}", "PARSE: template: t:1:1: unexpected {{else}}"},
      {"x {{nofunc 1}}", "PARSE: template: t:1:5: function \"nofunc\" not defined"},
      {"{{$x}}", "PARSE: template: t:1:3: undefined variable \"$x\""},
      {"{{if .a}}{{$x := 1}}{{end}}{{$x}}", "PARSE: template: t:1:30: undefined variable \"$x\""},
      {"{{}}", "PARSE: template: t:1:1: missing value for command"},
      {"{{if}}{{end}}", "PARSE: template: t:1:1: missing value for if"},
      {"{{\"abc}}", "PARSE: template: t:1:3: unterminated quoted string"},
      {"{{/* x }}", "PARSE: template: t:1:1: unclosed comment"},
      {"{{break}}", "PARSE: template: t:1:1: {{break}} outside {{range}}"},
      {"{{range .a}}{{else}}{{else}}{{end}}", "PARSE: template: t:1:21: expected end; found {{else}}"},
      {"{{.a | .b}}", "PARSE: template: t:1:8: non executable command in pipeline stage 2"},
      {"{{template \"x\"}}", "PARSE: template: t:1:1: {{template}} is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Render(c.text), c.want);
  }
}

// The angle brackets hold the failing expression, and column 3 is the first one after the braces.
// range differs: it reports column 1, where the action starts, but quotes only .name. Stepping
// into null or a string is an error here, whereas stepping into a missing key renders as "no
// value" in the first table.
TEST(TextTemplateTest, ExecutionErrorsNameTheAction) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{.name.x}}", "EXEC: template: t:1:3: executing \"t\" at <.name.x>: can't evaluate field x in type string"},
      {"{{.nul.x}}", "EXEC: template: t:1:3: executing \"t\" at <.nul.x>: nil pointer evaluating interface {}.x"},
      {"{{index .list 9}}", "EXEC: template: t:1:3: executing \"t\" at <index .list 9>: error calling index: index out of range: 9"},
      {"{{index .nope 1}}", "EXEC: template: t:1:3: executing \"t\" at <index .nope 1>: error calling index: index of untyped nil"},
      {"{{len .n}}", "EXEC: template: t:1:3: executing \"t\" at <len .n>: error calling len: len of type float64"},
      {"{{lt .list 1}}", "EXEC: template: t:1:3: executing \"t\" at <lt .list 1>: error calling lt: non-comparable type []interface {}"},
      {"{{lt .name 1}}", "EXEC: template: t:1:3: executing \"t\" at <lt .name 1>: error calling lt: incompatible types for comparison"},
      {"{{range .name}}{{end}}", "EXEC: template: t:1:1: executing \"t\" at <.name>: range can't iterate over Ada"},
      {"{{not 1 2}}", "EXEC: template: t:1:3: executing \"t\" at <not 1 2>: wrong number of args for not: want 1 got 2"},
      {"{{.name 1}}", "EXEC: template: t:1:3: executing \"t\" at <.name 1>: can't give argument to non-function .name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Render(c.text), c.want);
  }
}

// The second run would show 7 or x if the first had left anything behind in the template.
TEST(TextTemplateTest, ParsedTemplateIsReusable) {
  auto t = Parse("URL", "https://api/{{index . \"id\"}}?q={{.q}}");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(Name(*t.value()), "URL");
  EXPECT_EQ(Execute(*t.value(), boost::json::parse(R"({"id": 7, "q": "x"})")).value(), "https://api/7?q=x");
  // With an empty object both the index lookup and the field print "no value"; neither makes
  // execution fail.
  EXPECT_EQ(Execute(*t.value(), boost::json::parse(R"({})")).value(), "https://api/<no value>?q=<no value>");
}

}  // namespace
}  // namespace quivra::texttemplate
