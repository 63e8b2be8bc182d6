/*
 * Checks that WithoutUrls keeps only the path of each URL in a message and leaves the surrounding
 * text alone.
 */
#include <string>

#include <gtest/gtest.h>

#include "util/client_text.h"

namespace quivra {
namespace {

TEST(ClientTextTest, UrlsAreReducedToTheirPath) {
  // Scheme, credentials, host, port, query and fragment all go. The punctuation after a URL stays:
  // the colon after "key=s3cr3t" is not swallowed with the query. A URL without a path becomes
  // "[host withheld]", and "://" with no scheme before it is not a URL.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"no url", "invalid arguments", "invalid arguments"},
      {"query with a secret", "GET https://api.example.com/v1/items?key=s3cr3t: connection refused",
       "GET /v1/items: connection refused"},
      {"credentials and port", "POST http://user:pw@10.0.0.7:8443/mcp giving up after 3 attempts",
       "POST /mcp giving up after 3 attempts"},
      {"bare origin", "too many upstream MCP sessions are open for https://mcp.internal",
       "too many upstream MCP sessions are open for [host withheld]"},
      {"quoted and several", "redirect from \"https://a.example/x#f\" to \"https://b.example/y?z=1\"",
       "redirect from \"/x\" to \"/y\""},
      {"no scheme", "see ://nothing here", "see ://nothing here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithoutUrls(c.in), c.want);
  }
}

}  // namespace
}  // namespace quivra
