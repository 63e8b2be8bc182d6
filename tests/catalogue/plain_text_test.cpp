/*
 * Checks that HTML in descriptions becomes readable text with light Markdown. A table drives
 * HtmlToText directly, and a second test goes through DescriptionText, TitleText and a generated
 * declaration, so it also fails if one of those stops converting.
 */
#include "catalogue/tsgen/plain_text.h"

#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "catalogue/tsgen/generator.h"
#include "openapi/schema.h"

namespace quivra::tsgen {
namespace {

TEST(HtmlToText, Table) {
  // Tags are recognised before entities are decoded, so "&lt;b&gt;" ends as a literal <b> and not
  // as bold. Code points that are zero, surrogates or above 0x10FFFF become U+FFFD, the bytes EF
  // BF BD. A link appends its address in brackets when that is absolute and differs from the link
  // text; the relative "/docs/rel" is dropped. Text such as "Array<string>" or an unfinished
  // "<div" stays as written.
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text untouched", "Lists **pets** in `store`.\n\n- one\n- two", "Lists **pets** in `store`.\n\n- one\n- two"},
      {"entities", "a &amp; b &lt;c&gt; &quot;d&quot; it&#39;s &#x2F;x&#X2f; &nbsp;e &hellip;",
       "a & b <c> \"d\" it's /x/  e …"},
      {"decoded brackets are not tags again", "&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"unknown or broken references stay", "AT&T &bogus; &#; &#xZZ; & ;", "AT&T &bogus; &#; &#xZZ; & ;"},
      {"out of range code points", "&#0;&#xD800;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"line breaks and paragraphs", "<p>First line<br>second<br/>third</p><p>Next</p>", "First line\nsecond\nthird\n\nNext"},
      {"links", "See <a href=\"https://x.example/a?b=1&amp;c=2\">the guide</a> or <a href='/docs/rel'>this</a>.",
       "See the guide (https://x.example/a?b=1&c=2) or this."},
      {"link whose text is its address", "<a href=\"https://x.example\">https://x.example</a>", "https://x.example"},
      {"code and emphasis", "Use <code>limit</code> with <b>care</b> and <em>style</em>", "Use `limit` with **care** and *style*"},
      {"lists", "<ul><li>one</li><li>two<ul><li>deep</li></ul></li></ul>", "- one\n- two\n  - deep"},
      {"comments, scripts and styles dropped", "a<!-- hidden -->b<script>alert(1)</script>c<style>p{}</style>d", "abcd"},
      {"unclosed script drops the rest", "a<script>alert(1)", "a"},
      {"attributes with quoted brackets", "<span title=\"a > b\">x</span>", "x"},
      {"things that only look like tags", "Array<string> and a < b, x<5, <T>, <div", "Array<string> and a < b, x<5, <T>, <div"},
      {"upper-case tags", "<P>One<BR>Two</P>", "One\nTwo"},
      {"tables", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
      {"image alt text", "<img src=\"x.png\" alt=\"diagram\"> shows", "diagram shows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HtmlToText(c.in), c.out);
  }
}

// Descriptions reach models as text: in the catalogue's texts and in the declarations' comments.
TEST(HtmlToText, DescriptionsAndCommentsAreText) {
  EXPECT_EQ(catalogue::DescriptionText("<p>Creates a <a href=\"https://x.example\">charge</a>.</p><p>Then &amp; now</p>"),
            "Creates a charge (https://x.example).\n\nThen & now");
  EXPECT_EQ(catalogue::TitleText("Get <b>one</b><br>pet"), "Get **one** pet");  // a title stays on one line
  openapi::Schema s;
  s.Type = {"string"};
  // The slash is written as an entity, so the comment terminator appears only after decoding.
  // Escaping the raw description would miss it.
  s.Description = "<p>The <code>id</code></p><p>Ends a comment: *&#x2F; no</p>";
  // Generate returns a pair whose first part is the declaration text, including its comment.
  std::string decl = Generator("H").Generate("T", &s).first;
  EXPECT_NE(decl.find(" * The `id`\n"), std::string::npos) << decl;
  EXPECT_NE(decl.find("*\\/ no"), std::string::npos) << decl;  // a decoded "*/" still cannot end the comment
  EXPECT_EQ(decl.find("*/ no"), std::string::npos) << decl;
}

}  // namespace
}  // namespace quivra::tsgen
