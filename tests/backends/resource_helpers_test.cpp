/*
 * Checks two helpers with tables: GetArgumentsFromURI, which turns a URI matched against a
 * template into a JSON object, and IsText, which classifies MIME types. Each row runs under
 * SCOPED_TRACE, so a failure names its row.
 */
#include "backends/resource_helpers.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "util/uri_template.h"

namespace quivra::backends {
namespace {

TEST(ResourceHelpersTest, ArgumentsFromUri) {
  struct Case {
    const char* name;
    const char* tmpl;  // nullptr: no template
    const char* uri;
    const char* want;  // JSON object
  } cases[] = {
      {"no template", nullptr, "file:///a", "{}"},
      {"single values", "res://{kind}/{id}{?q}", "res://doc/7?q=a%20b", R"({"kind":"doc","id":"7","q":"a b"})"},
      {"empty value", "res://x{?q}", "res://x?q=", R"({"q":""})"},
      {"list", "files{/seg*}", "files/a/b", R"({"seg":["a","b"]})"},
      {"pairs flattened", "res{?opts*}", "res?a=1&b=2", R"({"opts":["a","1","b","2"]})"},
      {"absent variable", "res{?q,limit}", "res?limit=3", R"({"limit":"3"})"},
      {"no match", "res://{kind}/{id}", "other://x", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const uritemplate::Template> t;
    if (c.tmpl != nullptr) {
      auto parsed = uritemplate::Parse(c.tmpl);
      // ASSERT leaves the whole test, so rows after a template that does not parse are not run.
      ASSERT_TRUE(parsed.ok());
      t = parsed.value();
    }
    // A variable missing from the URI gets no key, while an empty one is kept as "". Objects
    // compare by content, so key order does not matter.
    EXPECT_EQ(GetArgumentsFromURI(t, c.uri), boost::json::parse(c.want).as_object());
  }
}

// A text/ type still counts with parameters behind it, application/json does not, and case
// matters.
TEST(ResourceHelpersTest, IsText) {
  struct Case {
    const char* mime;
    bool want;
  } cases[] = {
      {"text/plain", true},
      {"text/plain; charset=utf-8", true},
      {"application/json", true},
      {"application/ld+json", true},
      {"image/svg+xml", true},
      {"application/xml", true},
      {"application/json; charset=utf-8", false},
      {"Text/Plain", false},
      {"image/png", false},
      {"application/octet-stream", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(IsText(c.mime), c.want);
  }
}

}  // namespace
}  // namespace quivra::backends
