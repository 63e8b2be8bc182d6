#include "integrations/google/message_text.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "util/base64.h"

namespace quivra::integrations::google {
namespace {

namespace json = boost::json;

// URL-safe base64 with padding, as the mail API sends it.
std::string Data(std::string_view text) {
  std::string b = Base64Encode(text);
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

json::object Leaf(std::string mime, std::string_view text) {
  return json::object{{"mimeType", mime}, {"body", json::object{{"data", Data(text)}}}};
}

json::object Multi(std::string mime, json::array parts) {
  return json::object{{"mimeType", mime}, {"parts", std::move(parts)}, {"body", json::object{{"size", 0}}}};
}

TEST(MessageText, BodyFromPayloads) {
  json::object attachment{{"mimeType", "application/pdf"}, {"filename", "a.pdf"},
                          {"body", json::object{{"attachmentId", "x"}, {"size", 10}}}};
  struct Case {
    const char* name;
    json::value payload;
    std::string want;
  } cases[] = {
      {"alternative prefers plain",
       Multi("multipart/alternative", {Leaf("text/plain", "Hello  \tthere\n"), Leaf("text/html", "<p>Hi <b>HTML</b></p>")}),
       "Hello there"},
      {"html only, scripts and styles dropped",
       Leaf("text/html", "<html><head><style>p{color:red}</style></head><body><p>Dear <b>you</b>,</p>"
                         "<script>alert(1)</script><p>bye</p></body></html>"),
       "Dear you,bye"},
      {"nested multipart walks depth first",
       Multi("multipart/mixed",
             {Multi("multipart/alternative", {Leaf("text/plain", "first"), Leaf("text/html", "<i>x</i>")}),
              Leaf("text/plain", "second"), attachment}),
       "first\nsecond"},
      {"attachment only", Multi("multipart/mixed", {attachment}), "No readable text content found"},
      {"single attachment part", attachment, "No readable text content found"},
      {"undecodable data counts as empty",
       Multi("multipart/alternative",
             {json::object{{"mimeType", "text/plain"}, {"body", json::object{{"data", "***"}}}},
              Leaf("text/html", "<p>from html</p>")}),
       "from html"},
      {"unpadded data decodes", json::object{{"mimeType", "text/plain"}, {"body", json::object{{"data", "aGk"}}}}, "hi"},
      {"mime type compared exactly", Leaf("TEXT/PLAIN", "shouting"), "No readable text content found"},
      {"line breaks kept, at most two",
       Leaf("text/plain", "  a  b \n\n\n\n c\t\t\n"), "a b\n\nc"},
      {"references decoded twice", Leaf("text/html", "<p>1 &amp;lt; 2 &amp;amp; x</p>"), "1 < 2 & x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageBodyText(c.payload), c.want);
  }
}

TEST(MessageText, StripHTMLAndSpaces) {
  EXPECT_EQ(StripHTML(""), "");
  EXPECT_EQ(StripHTML("  <div>a<span>b</span></div>\n "), "ab");
  EXPECT_EQ(StripHTML("plain & simple"), "plain & simple");
  EXPECT_EQ(StripHTML("<p>&lt;b&gt;not a tag&lt;/b&gt;</p>"), "<b>not a tag</b>");
  struct Case {
    const char* in;
    const char* want;
  } spaces[] = {
      {"a  \tb", "a b"},
      {"line  \nnext", "line\nnext"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"  \n\n a \n", "a"},
      {"a\tb", "a\tb"},
  };
  for (const auto& c : spaces) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanSpacesPreserveNewlines(c.in), c.want);
  }
}

}  // namespace
}  // namespace quivra::integrations::google
