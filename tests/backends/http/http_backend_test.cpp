#include "backends/http/http_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "backends/support/test_http_server.h"
#include "observability/trace.h"
#include "util/log.h"
#include "util/uri_template.h"

namespace quivra::backends::http {
namespace {

namespace json = boost::json;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::TestHttpServer;

const std::vector<std::string> kToolMethods = {"POST", "GET", "DELETE", "PUT", "PATCH"};
const std::vector<std::string> kResourceMethods = {"POST", "GET"};

// Small waits keep retry tests fast.
Options Fast() {
  Options o;
  o.retryWaitMin = std::chrono::milliseconds(1);
  o.retryWaitMax = std::chrono::milliseconds(5);
  return o;
}

std::unique_ptr<HttpBackend> MustNew(const std::string& config, const std::vector<std::string>& methods = kToolMethods) {
  auto b = New(json::parse(config), methods, Fast());
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
  if (!b.ok()) return nullptr;
  return std::move(*b);
}

Request MustPrepare(const HttpBackend& b, const std::string& args) {
  auto r = b.prepareRequest(Context::Background(), json::parse(args).as_object());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(*r) : Request{};
}

std::string Text(const mcp::CallToolResult& r) {
  if (r.content.empty()) return "<no content>";
  return std::string(r.content.front().at("text").as_string());
}

mcp::CallToolRequest Call(std::string args) {
  mcp::CallToolRequest req;
  req.name = "sdk.op";
  req.arguments = std::move(args);
  return req;
}

std::string TempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("quivra-http-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// ---- building --------------------------------------------------------------------------------

TEST(HttpBackendNewTest, RefusesBadConfigurations) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> methods;
    std::string want;
  };
  const Case cases[] = {
      {"lower-case method before empty url", R"({"method":"get","url":""})", kToolMethods, "invalid method get"},
      {"method not allowed for resources", R"({"method":"PUT","url":"http://h/x"})", kResourceMethods,
       "invalid method PUT"},
      {"missing method", R"({"url":"http://h/x"})", kToolMethods, "invalid method "},
      {"empty url", R"({"method":"GET","url":""})", kToolMethods, "URL is not set"},
      {"broken escape in url", R"({"method":"GET","url":"http://h/%zz"})", kToolMethods,
       R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"GET with payload template", R"({"method":"GET","url":"http://h/x","payloadTemplate":"e30="})", kToolMethods,
       "payload template is not supported for GET requests"},
      {"GET with payload template file", R"({"method":"GET","url":"http://h/x","payloadTemplateFile":"/t"})",
       kToolMethods, "payload template is not supported for GET requests"},
      {"both payload templates", R"({"method":"POST","url":"http://h/x","payloadTemplate":"e30=","payloadTemplateFile":"/t"})",
       kToolMethods, "payload template and payload template file are both set"},
      {"payload template not base64", R"({"method":"POST","url":"http://h/x","payloadTemplate":"e30"})", kToolMethods,
       "illegal base64 data at input byte 3"},
      {"payload template file missing", R"({"method":"POST","url":"http://h/x","payloadTemplateFile":"/nonexistent/t.tmpl"})",
       kToolMethods, "open /nonexistent/t.tmpl: No such file or directory"},
      {"mTLS on plain http", R"({"method":"GET","url":"http://h/x","mTLS":{"certFile":"a","keyFile":"b","rootCAFile":"c"}})",
       kToolMethods, "only https scheme supported with mTLS"},
      {"mTLS files missing", R"({"method":"GET","url":"https://h/x","mTLS":{"certFile":"/nonexistent/c.pem","keyFile":"b","rootCAFile":"c"}})",
       kToolMethods, "open /nonexistent/c.pem: No such file or directory"},
      {"wrong type", R"({"method":"GET","url":"http://h/x","numberOfRetries":-1})", kToolMethods,
       "cannot decode number into config.numberOfRetries of type unsigned integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = New(json::parse(c.config), c.methods);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), c.want);
  }
}

TEST(HttpBackendNewTest, AcceptsGoodConfigurations) {
  EXPECT_TRUE(New(json::parse(R"({"METHOD":"GET","Url":"http://h/x","payloadTemplate":"e30=","GetMethodPayload":true})"),
                  kToolMethods)
                  .ok());
  // Template actions in a URL are not URL syntax errors.
  EXPECT_TRUE(New(json::parse(R"({"method":"GET","url":"http://h/a/{{ index . \"id\" }}"})"), kToolMethods).ok());
  // A broken template is refused with the template's own error.
  auto bad = New(json::parse(R"({"method":"GET","url":"http://h/a/{{ .id "})"), kToolMethods);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("URL"), std::string::npos) << bad.error().message();
  auto badHeader = New(json::parse(R"({"method":"GET","url":"http://h/a","xHeaders":{"Id":"{{ .x "}})"), kToolMethods);
  ASSERT_FALSE(badHeader.ok());
  EXPECT_NE(badHeader.error().message().find("header-Id"), std::string::npos) << badHeader.error().message();
}

// ---- request building ------------------------------------------------------------------------

TEST(HttpBackendPrepareTest, PathParametersAndUrlTemplates) {
  auto b = MustNew(R"({"method":"GET","url":"http://h/items/{{ index . \"id\" }}/{{ index . \"other\" }}",
                       "pathEncoding":{"id":{"style":"simple"}}})");
  // Only encoded path parameters reach the template; the others render as "<no value>".
  EXPECT_EQ(MustPrepare(*b, R"({"id":"a b/c","other":"x"})").url, "http://h/items/a%20b%2Fc/%3Cno%20value%3E");

  auto raw = MustNew(R"({"method":"GET","url":"http://h/items/{{ .id }}/{{ index . \"n\" }}"})");
  EXPECT_EQ(MustPrepare(*raw, R"({"id":"abc","n":1000000})").url, "http://h/items/abc/1e+06");

  auto label = MustNew(R"({"method":"GET","url":"http://h/items/{{ index . \"ids\" }}",
                           "pathEncoding":{"ids":{"style":"label","explode":true}}})");
  EXPECT_EQ(MustPrepare(*label, R"({"ids":[1,2]})").url, "http://h/items/.1.2");

  auto bad = b->prepareRequest(Context::Background(), json::parse(R"({"id":[[1]]})").as_object());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().substr(0, bad.error().message().find('\n')), "failed to prepare in-path params");
}

TEST(HttpBackendPrepareTest, ArgumentsCannotRedirectOrReshapeTheUrl) {
  struct Case {
    const char* name;
    const char* config;  // members besides "method"
    const char* args;
    const char* want;  // the URL, or the error's cause
    bool fails = false;
  };
  const Case cases[] = {
      {"traversal is one escaped segment", R"("url":"http://h/items/{{ .id }}")", R"({"id":"../admin"})",
       "http://h/items/..%2Fadmin"},
      {"query injection stays in the segment", R"("url":"http://h/items/{{ .id }}?a=1")",
       R"({"id":"x?injected=1&b=2#f"})", "http://h/items/x%3Finjected%3D1%26b%3D2%23f?a=1"},
      {"values in the query are escaped too", R"("url":"http://h/s?q={{ .q }}")", R"({"q":"a&admin=1"})",
       "http://h/s?q=a%26admin%3D1"},
      {"a bare dot-dot is refused", R"("url":"http://h/items/{{ .id }}/x")", R"({"id":".."})",
       "the URL path holds a \".\" or \"..\" segment", true},
      {"two dots from two values are refused", R"("url":"http://h/a/{{ .x }}{{ .y }}")", R"({"x":".","y":"."})",
       "the URL path holds a \".\" or \"..\" segment", true},
      {"an imported dot-dot path parameter is refused",
       R"("url":"http://h/items/{{ index . \"id\" }}","pathEncoding":{"id":{"style":"simple"}})", R"({"id":".."})",
       "path parameter id must not be \"..\"", true},
      {"a raw sub-path keeps its slashes", R"("url":"http://h/files/{{ .p }}","rawPathParams":["p"])",
       R"({"p":"docs/a b.txt"})", "http://h/files/docs/a%20b.txt"},
      {"a raw sub-path cannot climb", R"("url":"http://h/files/{{ .p }}","rawPathParams":["p"])",
       R"({"p":"docs/../../etc"})", "the URL path holds a \".\" or \"..\" segment", true},
      {"a host glued to a value cannot move", R"("url":"http://h.example/{{ .p }}","rawPathParams":["p"])",
       R"({"p":"/@evil.example/x"})", "http://h.example//%40evil.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MustNew(std::string(R"({"method":"GET",)") + c.config + "}");
    ASSERT_NE(b, nullptr);
    auto r = b->prepareRequest(Context::Background(), json::parse(c.args).as_object());
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << r->url;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->url, c.want);
    }
  }
  // The scheme, host and port must be fixed before the first action.
  for (const char* url : {"http://h{{ .p }}/x", "{{ .u }}/x", "http://h:{{ .port }}/x", "http://{{ .host }}/x"}) {
    SCOPED_TRACE(url);
    auto b = New(json::parse(std::string(R"({"method":"GET","url":")") + url + R"("})"), kToolMethods);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), "URL template must fix the scheme, host and port before its first action");
  }
}

TEST(HttpBackendPrepareTest, CookieValuesFromArgumentsCannotAddCookies) {
  auto b = MustNew(R"({"method":"GET","url":"http://h/x","coockies":{"t":"{{ .v }}","a":""},
      "cookieEncoding":{"role":{"style":"form"},"prefs":{"style":"form","explode":true}}})");
  auto r = MustPrepare(*b, R"({"v":"1; admin=1","a":"x,y","role":"x&admin=1","prefs":{"k=1&admin":"2;x"}})");
  // An exploded object names its own cookies, escaped like the values.
  EXPECT_EQ(r.headers.Get("Cookie"), "a=x%2Cy; t=1%3B%20admin%3D1; k%3D1%26admin=2%3Bx; role=x%26admin%3D1");
}

TEST(HttpBackendPrepareTest, QueryParametersAreSortedAndReencoded) {
  struct Case {
    const char* name;
    std::string config;
    std::string args;
    std::string wantUrl;
  };
  const Case cases[] = {
      {"sorted", R"({"method":"GET","url":"http://h/x","queryEncoding":{"b":{"style":"form"},"a":{"style":"form"}}})",
       R"({"b":2,"a":"1 2"})", "http://h/x?a=1+2&b=2"},
      {"bare question mark", R"({"method":"GET","url":"http://h/x","queryEncoding":{"q":{"style":"form"}}})", R"({})",
       "http://h/x?"},
      {"existing query", R"({"method":"GET","url":"http://h/x?z=9&a=0","queryEncoding":{"q":{"style":"form"}}})",
       R"({"q":"v"})", "http://h/x?a=0&q=v&z=9"},
      {"pipe delimited", R"({"method":"GET","url":"http://h/x","queryEncoding":{"ids":{"style":"pipeDelimited"}}})",
       R"({"ids":[1,2,3]})", "http://h/x?ids=1%7C2%7C3"},
      {"space delimited", R"({"method":"GET","url":"http://h/x","queryEncoding":{"ids":{"style":"spaceDelimited"}}})",
       R"({"ids":[1,2]})", "http://h/x?ids=1+2"},
      {"form exploded keeps order", R"({"method":"GET","url":"http://h/x","queryEncoding":{"id":{"style":"form","explode":true}}})",
       R"({"id":[3,1,2]})", "http://h/x?id=3&id=1&id=2"},
      {"deep object", R"({"method":"GET","url":"http://h/x","queryEncoding":{"f":{"style":"deepObject","explode":true}}})",
       R"({"f":{"b":"x y","a":1}})", "http://h/x?f%5Ba%5D=1&f%5Bb%5D=x+y"},
      {"null argument left out", R"({"method":"GET","url":"http://h/x","queryEncoding":{"a":{"style":"form"},"b":{"style":"form"}}})",
       R"({"a":null,"b":1})", "http://h/x?b=1"},
      {"api key sorted in", R"({"method":"GET","url":"http://h/x?z=1&b=2","apiKeyAuth":{"name":"api_key","apiKey":"k 1","in":"query"}})",
       R"({})", "http://h/x?api_key=k+1&b=2&z=1"},
      {"fragment dropped", R"({"method":"GET","url":"http://h/x?b=1#frag"})", R"({})", "http://h/x?b=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MustNew(c.config);
    ASSERT_TRUE(b);
    EXPECT_EQ(MustPrepare(*b, c.args).url, c.wantUrl);
  }
}

TEST(HttpBackendPrepareTest, Bodies) {
  struct Case {
    const char* name;
    std::string config;
    std::string args;
    std::optional<std::string> wantBody;
  };
  const Case cases[] = {
      {"input member as JSON, sorted and escaped", R"({"method":"POST","url":"http://h/x"})",
       R"({"id":1,"input":{"b":1,"a":"<&>","c":{"z":1,"y":2}}})", R"({"a":"\u003c\u0026\u003e","b":1,"c":{"y":2,"z":1}})"},
      {"whole arguments without an input object", R"({"method":"PUT","url":"http://h/x"})", R"({"b":true,"input":5})",
       R"({"b":true,"input":5})"},
      {"GET has no body", R"({"method":"GET","url":"http://h/x"})", R"({"a":1})", std::nullopt},
      {"GET with payload", R"({"method":"GET","url":"http://h/x","getMethodPayload":true})", R"({"a":1})", R"({"a":1})"},
      {"form encoded", R"({"method":"POST","url":"http://h/x","contentType":"application/x-www-form-urlencoded"})",
       R"({"name":"a b","n":2})", "n=2&name=a+b"},
      {"form encoded with encodings",
       R"({"method":"POST","url":"http://h/x","contentType":"application/x-www-form-urlencoded",
           "payloadEncoding":{"tags":{"style":"form","explode":false},"ids":{"contentType":"text/plain"}}})",
       R"({"input":{"tags":["a","b"],"ids":[1,2],"list":[3,4]}})", "ids=1%2C2&list=3&list=4&tags=a%2Cb"},
      {"multipart travels as JSON", R"({"method":"POST","url":"http://h/x","contentType":"multipart/form-data"})",
       R"({"a":1})", R"({"a":1})"},
      {"payload template", R"({"method":"POST","url":"http://h/x","payloadTemplate":"eyJuYW1lIjogInt7IC5uYW1lIH19In0="})",
       R"({"name":"Rex"})", R"({"name": "Rex"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MustNew(c.config);
    ASSERT_TRUE(b);
    auto r = MustPrepare(*b, c.args);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.headers.Get("Content-Type"), b->conf().ContentTypeHeader.empty() ? "application/json"
                                                                                : b->conf().ContentTypeHeader);
  }
  auto form = MustNew(R"({"method":"POST","url":"http://h/x","contentType":"application/x-www-form-urlencoded",
                          "payloadEncoding":{"m":{"style":"matrix"}}})");
  auto bad = form->prepareRequest(Context::Background(), json::parse(R"({"m":1})").as_object());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to prepare request payload\ninvalid semicolon separator in query");
}

TEST(HttpBackendPrepareTest, PayloadTemplateFile) {
  std::string dir = TempDir("tmpl");
  std::ofstream(dir + "/body.tmpl") << R"({"n": {{ .n }}, "missing": "{{ .nope }}"})";
  auto b = MustNew(R"({"method":"POST","url":"http://h/x","payloadTemplateFile":")" + dir + R"(/body.tmpl"})");
  EXPECT_EQ(MustPrepare(*b, R"({"n":2.5})").body, R"({"n": 2.5, "missing": "<no value>"})");
}

TEST(HttpBackendPrepareTest, HeadersAuthenticationAndCookies) {
  auto b = MustNew(R"({"method":"POST","url":"http://h/x","authToken":"tok","acceptHeader":"text/csv",
      "xHeaders":{"Trace":"on","Empty":"","Req":"id-{{ .id }}","Unused":""},
      "headerEncoding":{"x-request-id":{"style":"simple"},"accept":{"style":"simple"}},
      "coockies":{"session":"abc","fromArg":"","tmpl":"v{{ .id }}"},
      "cookieEncoding":{"pref":{"style":"form"},"ids":{"style":"simple"}},
      "cookies":{"ignored":"x"}})");
  auto r = MustPrepare(*b, R"({"id":5,"Empty":7,"x-request-id":"r1","fromArg":true,"pref":"dark mode","ids":[1,2]})");
  const Headers& h = r.headers;
  EXPECT_EQ(h.Get("User-Agent"), "Quivra web/http backend");
  EXPECT_EQ(h.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.Get("Trace"), "on");        // literal value: the header named by the key
  EXPECT_EQ(h.Get("X-Empty"), "7");       // empty value: the argument under "X-"
  EXPECT_EQ(h.Get("X-Req"), "id-5");      // template: "X-" and the key
  EXPECT_FALSE(h.Has("X-Unused"));
  EXPECT_FALSE(h.Has("Unused"));
  EXPECT_EQ(h.Get("X-Request-Id"), "r1");  // canonical name
  EXPECT_EQ(h.Get("Accept"), "text/csv");   // header parameter absent: the configured Accept stays
  // One Cookie header; form-style cookie parameters name their own cookie.
  size_t cookieHeaders = 0;
  for (const auto& f : h.Fields())
    if (f.first == "Cookie") ++cookieHeaders;
  EXPECT_EQ(cookieHeaders, 1u);
  EXPECT_EQ(h.Get("Cookie"), "fromArg=true; session=abc; tmpl=v5; ids=\"1,2\"; pref=dark%20mode");

  auto accept = MustPrepare(*b, R"({"accept":"application/xml"})");
  EXPECT_EQ(accept.headers.Get("Accept"), "application/xml");  // later steps win
}

TEST(HttpBackendPrepareTest, AuthenticationPrecedence) {
  struct Case {
    const char* name;
    std::string auth;
    std::string wantAuthorization, wantCookie, wantHeader;
  };
  const Case cases[] = {
      {"basic first", R"("basicAuth":{"username":"u","password":"p"},"authToken":"t")", "Basic dTpw", "", ""},
      {"bearer next", R"("authToken":"t","apiKeyAuth":{"name":"k","apiKey":"v","in":"header"})", "Bearer t", "", ""},
      {"api key header", R"("apiKeyAuth":{"name":"x-api-key","apiKey":"v","in":"header"})", "", "", "v"},
      {"api key cookie", R"("apiKeyAuth":{"name":"x-api-key","apiKey":"v","in":"cookie"})", "", "x-api-key=v", ""},
      {"api key elsewhere", R"("apiKeyAuth":{"name":"x-api-key","apiKey":"v","in":"body"})", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MustNew(R"({"method":"GET","url":"http://h/x",)" + c.auth + "}");
    ASSERT_TRUE(b);
    auto r = MustPrepare(*b, "{}");
    EXPECT_EQ(r.headers.Get("Authorization"), c.wantAuthorization);
    EXPECT_EQ(r.headers.Get("Cookie"), c.wantCookie);
    EXPECT_EQ(r.headers.Get("X-Api-Key"), c.wantHeader);
    EXPECT_EQ(r.url, "http://h/x");
  }
}

// ---- calls against a real server --------------------------------------------------------------

class HttpBackendCallTest : public ::testing::Test {
 protected:
  std::unique_ptr<HttpBackend> Backend(const std::string& path, const std::string& extra = "",
                                       const std::string& method = "POST") {
    return MustNew(R"({"method":")" + method + R"(","url":")" + server.Url(path) + "\"" +
                   (extra.empty() ? "" : "," + extra) + "}");
  }
  TestHttpServer server;
};

TEST_F(HttpBackendCallTest, SuccessfulAnswers) {
  server.Handle("/ok", [](const HttpRequest& r) {
    auto resp = HttpResponse::Json(R"({"echo":)" + r.body + "}");
    return resp;
  });
  server.Handle("/empty", [](const HttpRequest&) { return HttpResponse{204}; });
  server.Handle("/scalar", [](const HttpRequest&) { return HttpResponse::Json("42"); });

  auto ok = Backend("/ok")->HandleToolCall(Context::Background(), Call(R"({"input":{"a":1}})"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_FALSE(ok->isError);
  EXPECT_EQ(Text(*ok), R"({"echo":{"a":1}})");
  EXPECT_EQ(json::serialize(*ok->structuredContent), R"({"output":{"echo":{"a":1}},"content-type":"application/json"})");
  auto req = server.Requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("User-Agent"), "Quivra web/http backend");

  for (const char* args : {"", "null", "  null ", "{}"}) {
    SCOPED_TRACE(args);
    auto empty = Backend("/empty")->HandleToolCall(Context::Background(), Call(args));
    ASSERT_TRUE(empty.ok()) << empty.error().message();
    EXPECT_EQ(Text(*empty), "");
    EXPECT_EQ(json::serialize(*empty->structuredContent), R"({"output":null,"content-type":""})");
  }

  auto scalar = Backend("/scalar", "", "GET")->HandleToolCall(Context::Background(), Call("{}"));
  ASSERT_TRUE(scalar.ok());
  EXPECT_EQ(scalar->structuredContent->at("output"), json::value(42));
  auto get = server.Requests().back();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.Header("Content-Type"), "application/json");  // set even without a body
}

TEST_F(HttpBackendCallTest, EveryToolMethodCarriesItsBody) {
  server.Handle("/m", [](const HttpRequest& r) {
    return HttpResponse::Json(R"({"method":")" + r.method + R"(","body":)" + (r.body.empty() ? "null" : r.body) + "}");
  });
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = Backend("/m", "", method)->HandleToolCall(Context::Background(), Call(R"({"input":{"x":1}})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(json::serialize(r->structuredContent->at("output")),
              std::string(R"({"method":")") + method + R"(","body":{"x":1}})");
  }
  auto get = Backend("/m", R"("getMethodPayload":true)", "GET")->HandleToolCall(Context::Background(), Call(R"({"x":2})"));
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(json::serialize(get->structuredContent->at("output")), R"({"method":"GET","body":{"x":2}})");
}

TEST_F(HttpBackendCallTest, ErrorStatusesAndFailures) {
  server.Handle("/missing", [](const HttpRequest&) { return HttpResponse::Json(R"({"error":"nope"})", 404); });
  server.Handle("/notjson", [](const HttpRequest&) { return HttpResponse{200, "", {}, "OK"}; });
  server.Handle("/notjson404", [](const HttpRequest&) { return HttpResponse{404, "", {}, "gone"}; });
  server.Handle("/bare404", [](const HttpRequest&) { return HttpResponse{404}; });

  auto missing = Backend("/missing")->HandleToolCall(Context::Background(), Call("{}"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->isError);
  EXPECT_EQ(Text(*missing), R"(backend returned status code 404, response payload: {"error":"nope"})");
  EXPECT_EQ(json::serialize(*missing->structuredContent),
            R"({"output":{"error":"nope"},"status":404,"statusText":"Not Found","request":"POST /missing"})");

  auto bare = Backend("/bare404")->HandleToolCall(Context::Background(), Call("{}"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(Text(*bare), "backend returned status code 404");

  // An error page that is not JSON is still the answer: its text is the output.
  auto page = Backend("/notjson404")->HandleToolCall(Context::Background(), Call("{}"));
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_TRUE(page->isError);
  EXPECT_EQ(Text(*page), "backend returned status code 404, response payload: gone");
  EXPECT_EQ(page->structuredContent->at("output"), "gone");

  struct Case {
    const char* name;
    std::string path, extra, args, wantText;
  };
  const Case cases[] = {
      {"arguments not an object", "/missing", "", "[1]", "failed to parse parameters"},
      {"arguments not JSON", "/missing", "", "{", "failed to parse parameters"},
      {"body not JSON", "/notjson", "", "{}", "failed to parse response body"},
      {"request not buildable", "/missing", R"("pathEncoding":{"a":{"style":"nope"}},"url":"http://h/{{ .a }}")",
       R"({"a":1})", "failed to prepare request"},
      {"header injection refused", "/missing", R"("headerEncoding":{"X-A":{"style":"simple"}})",
       R"({"X-A":"v\r\nInjected: 1"})", "failed to send request to backend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Backend(c.path, c.extra);
    ASSERT_TRUE(b);
    auto out = b->CallTool(Context::Background(), Call(c.args));
    EXPECT_TRUE(out.result.isError);
    EXPECT_EQ(Text(out.result), c.wantText);
    EXPECT_FALSE(out.result.structuredContent.has_value());
    ASSERT_TRUE(out.error.has_value());
    auto handled = b->HandleToolCall(Context::Background(), Call(c.args));
    ASSERT_FALSE(handled.ok());
    EXPECT_EQ(handled.error().message(), c.wantText + "\n" + out.error->message());
  }
  for (const auto& r : server.Requests()) EXPECT_FALSE(r.HasHeader("Injected"));
}

TEST_F(HttpBackendCallTest, RetriesOnlyRetryableStatuses) {
  std::mutex mu;
  std::map<std::string, int> calls;
  auto flaky = [&](int status, int failures) {
    return [&, status, failures](const HttpRequest& r) {
      std::lock_guard lock(mu);
      if (++calls[r.path] <= failures) return HttpResponse::Json(R"({"busy":true})", status);
      return HttpResponse::Json(R"({"done":true})");
    };
  };
  for (int status : {408, 425, 429, 500, 502, 503, 504, 507}) {
    std::string path = "/retry" + std::to_string(status);
    server.Handle(path, flaky(status, 2));
    auto r = Backend(path, R"("numberOfRetries":2)")->HandleToolCall(Context::Background(), Call("{}"));
    SCOPED_TRACE(status);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Text(*r), R"({"done":true})");
    EXPECT_EQ(server.Count(path), 3u);
  }
  for (int status : {400, 404, 501, 505, 506, 508}) {
    std::string path = "/final" + std::to_string(status);
    server.Handle(path, flaky(status, 5));
    auto r = Backend(path, R"("numberOfRetries":3)")->HandleToolCall(Context::Background(), Call("{}"));
    SCOPED_TRACE(status);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->isError);
    EXPECT_EQ(Text(*r), "backend returned status code " + std::to_string(status) + R"(, response payload: {"busy":true})");
    EXPECT_EQ(server.Count(path), 1u);
  }
  // Attempts used up: the response is dropped and the client gives up.
  server.Handle("/down", flaky(503, 100));
  auto once = Backend("/down")->CallTool(Context::Background(), Call("{}"));
  EXPECT_EQ(Text(once.result), "failed to send request to backend");
  ASSERT_TRUE(once.error);
  EXPECT_EQ(once.error->message(), "POST " + server.Url("/down") + " giving up after 1 attempt(s)");
  auto thrice = Backend("/down", R"("numberOfRetries":2)")->CallTool(Context::Background(), Call("{}"));
  ASSERT_TRUE(thrice.error);
  EXPECT_EQ(thrice.error->message(), "POST " + server.Url("/down") + " giving up after 3 attempt(s)");
  EXPECT_EQ(server.Count("/down"), 4u);
}

TEST_F(HttpBackendCallTest, TransportErrorsAreRetriedAndReported) {
  int port;
  {
    TestHttpServer gone;
    port = gone.port();
  }
  auto b = MustNew(R"({"method":"GET","url":"http://127.0.0.1:)" + std::to_string(port) +
                   R"(/x","numberOfRetries":1,"apiKeyAuth":{"name":"key","apiKey":"s3cret","in":"query"}})");
  auto out = b->CallTool(Context::Background(), Call("{}"));
  EXPECT_EQ(Text(out.result), "failed to send request to backend");
  ASSERT_TRUE(out.error);
  const std::string& msg = out.error->message();
  EXPECT_EQ(msg.rfind("GET http://127.0.0.1:" + std::to_string(port) + "/x?key=xxxxx giving up after 2 attempt(s): ", 0), 0u)
      << msg;
  EXPECT_EQ(msg.find("s3cret"), std::string::npos);
}

TEST_F(HttpBackendCallTest, SecretsStayOutOfTheLog) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  server.Handle("/auth", [](const HttpRequest&) { return HttpResponse::Json("{}"); });
  auto b = MustNew(R"({"method":"GET","url":"http://user:pw-secret@127.0.0.1:)" + std::to_string(server.port()) +
                   R"(/auth","apiKeyAuth":{"name":"key","apiKey":"s3cret","in":"query"}})");
  auto r = b->HandleToolCall(Context::Background(), Call("{}"));
  log::SetSink(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server.Requests().back().query, "key=s3cret");
  bool routed = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    EXPECT_EQ(l.find("pw-secret"), std::string::npos) << l;
    if (l.find("routing tool call to specified API backend endpoint") != std::string::npos) {
      routed = true;
      EXPECT_NE(l.find("http://user:xxxxx@127.0.0.1:"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(routed);
}

TEST_F(HttpBackendCallTest, CancellationEndsTransferAndRetries) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  server.Handle("/slow", [&](const HttpRequest&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    return HttpResponse::Json("{}");
  });
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    while (server.Count("/slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.Cancel();
  });
  auto out = Backend("/slow", R"("numberOfRetries":5)")->CallTool(ctx, Call("{}"));
  canceller.join();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(Text(out.result), "failed to send request to backend");
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->message().find("context canceled"), std::string::npos) << out.error->message();
  EXPECT_EQ(server.Count("/slow"), 1u);

  // A context cancelled during the back-off ends the call without another attempt.
  server.Handle("/busy", [](const HttpRequest&) { return HttpResponse::Json("{}", 503); });
  Options slow;
  slow.retryWaitMin = std::chrono::seconds(10);
  slow.retryWaitMax = std::chrono::seconds(10);
  auto b = New(json::parse(R"({"method":"GET","url":")" + server.Url("/busy") + R"(","numberOfRetries":3})"),
               kToolMethods, slow);
  ASSERT_TRUE(b.ok());
  Context ctx2 = Context::Background().WithCancel();
  std::thread canceller2([&] {
    while (server.Count("/busy") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx2.Cancel();
  });
  auto out2 = (*b)->CallTool(ctx2, Call("{}"));
  canceller2.join();
  ASSERT_TRUE(out2.error);
  EXPECT_NE(out2.error->message().find("context canceled"), std::string::npos) << out2.error->message();
  EXPECT_EQ(server.Count("/busy"), 1u);

  // A context past its deadline ends the call as well.
  auto out3 = Backend("/busy")->CallTool(Context::Background().WithTimeout(std::chrono::seconds(-1)), Call("{}"));
  ASSERT_TRUE(out3.error);
  EXPECT_NE(out3.error->message().find("context deadline exceeded"), std::string::npos) << out3.error->message();
}

TEST(RetryWaitTest, BackoffAndRetryAfter) {
  RetrySettings s;  // 1 s doubling, at most 5 s
  auto ms = [](long long v) { return std::chrono::milliseconds(v); };
  EXPECT_EQ(RetryWait(s, 0, nullptr), ms(1000));
  EXPECT_EQ(RetryWait(s, 1, nullptr), ms(2000));
  EXPECT_EQ(RetryWait(s, 2, nullptr), ms(4000));
  EXPECT_EQ(RetryWait(s, 3, nullptr), ms(5000));
  EXPECT_EQ(RetryWait(s, 70, nullptr), ms(5000));
  Response r;
  r.status = 503;
  r.headers.Set("Retry-After", "12");
  EXPECT_EQ(RetryWait(s, 0, &r), ms(12000));  // not bounded by the maximum
  r.status = 429;
  r.headers.Set("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(RetryWait(s, 1, &r), ms(0));  // a date in the past
  r.headers.Set("Retry-After", "soon");
  EXPECT_EQ(RetryWait(s, 1, &r), ms(2000));
  r.status = 500;
  r.headers.Set("Retry-After", "12");
  EXPECT_EQ(RetryWait(s, 0, &r), ms(1000));  // only 429 and 503 carry a delay
}

TEST_F(HttpBackendCallTest, RetryAfterZeroIsHonoured) {
  int calls = 0;
  server.Handle("/limited", [&](const HttpRequest&) {
    if (++calls == 1) return HttpResponse{429, "", {{"Retry-After", "0"}}, ""};
    return HttpResponse::Json(R"({"ok":1})");
  });
  auto r = Backend("/limited", R"("numberOfRetries":1)")->HandleToolCall(Context::Background(), Call("{}"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Text(*r), R"({"ok":1})");
}

TEST_F(HttpBackendCallTest, ConnectionsAreReused) {
  server.Handle("/ping", [](const HttpRequest&) { return HttpResponse::Json("{}"); });
  for (int i = 0; i < 5; ++i) {
    auto r = Backend("/ping")->HandleToolCall(Context::Background(), Call("{}"));
    ASSERT_TRUE(r.ok());
  }
  EXPECT_EQ(server.Connections(), 1u);
}

TEST_F(HttpBackendCallTest, ConcurrentCallsOnOneBackend) {
  server.Handle("/echo", [](const HttpRequest& r) { return HttpResponse::Json(r.body); });
  auto b = Backend("/echo");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string args = R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}";
        auto r = b->HandleToolCall(Context::Background(), Call(args));
        if (r.ok() && json::parse(Text(*r)) == json::parse(args)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

// ---- resources -------------------------------------------------------------------------------

TEST_F(HttpBackendCallTest, ResourceReads) {
  const std::string png("\x89PNG\r\n\x1a\n\x00\x01\xff", 11);
  server.Handle("/img", [&](const HttpRequest&) { return HttpResponse{200, "", {{"Content-Type", "image/png"}}, png}; });
  server.Handle("/plain", [](const HttpRequest&) { return HttpResponse{200, "", {}, "hello there"}; });
  server.Handle("/json", [](const HttpRequest&) {
    return HttpResponse{200, "", {{"Content-Type", "Application/JSON; charset=utf-8"}}, "{}"};
  });
  server.Handle("/items/7", [](const HttpRequest& r) { return HttpResponse::Json(R"({"q":")" + r.query + "\"}"); });

  auto read = [&](const std::string& url, const std::string& uri, std::shared_ptr<const uritemplate::Template> t = nullptr,
                  const std::string& extra = "") {
    auto b = MustNew(R"({"method":"GET","url":")" + url + "\"" + extra + "}", kResourceMethods);
    return b->GetResourceHandler(std::move(t), "application/x-declared")(Context::Background(),
                                                                          mcp::ReadResourceRequest{uri});
  };

  auto img = read(server.Url("/img"), "res://img");
  ASSERT_TRUE(img.ok()) << img.error().message();
  ASSERT_EQ(img->contents.size(), 1u);
  EXPECT_EQ(img->contents[0].uri, "res://img");
  EXPECT_EQ(img->contents[0].mimeType, "image/png");
  EXPECT_FALSE(img->contents[0].text);
  EXPECT_EQ(img->contents[0].blob, "iVBORw0KGgoAAf8=");

  auto plain = read(server.Url("/plain"), "res://plain");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->contents[0].mimeType, "text/plain; charset=utf-8");
  EXPECT_EQ(plain->contents[0].text, "hello there");

  auto js = read(server.Url("/json"), "res://json");
  ASSERT_TRUE(js.ok());
  EXPECT_EQ(js->contents[0].mimeType, "application/json");
  EXPECT_EQ(js->contents[0].text, "{}");

  auto missing = read(server.Url("/nowhere"), "res://x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "404 Not Found");

  auto tmpl = uritemplate::Parse("res://items/{id}{?tag*}");
  ASSERT_TRUE(tmpl.ok()) << tmpl.error().message();
  auto item = read(server.Url("/items/{{ .id }}"), "res://items/7?tag=a&tag=b", *tmpl,
                   R"(,"queryEncoding":{"tag":{"style":"form","explode":true}})");
  ASSERT_TRUE(item.ok()) << item.error().message();
  EXPECT_EQ(item->contents[0].text, R"({"q":"tag=a&tag=b"})");

  auto b = MustNew(R"({"method":"POST","url":"http://h/x"})", kResourceMethods);
  auto dyn = b->GetDynamicResources("res://x", "text/plain");
  ASSERT_TRUE(dyn.ok());
  EXPECT_TRUE(dyn->empty());
}

TEST_F(HttpBackendCallTest, ResourceHandlerOutlivesItsBackend) {
  server.Handle("/r", [](const HttpRequest&) { return HttpResponse::Json("[1]"); });
  mcp::ResourceHandler h;
  {
    auto b = MustNew(R"({"method":"GET","url":")" + server.Url("/r") + "\"}", kResourceMethods);
    h = b->GetResourceHandler(nullptr, "");
  }
  auto r = h(Context::Background(), mcp::ReadResourceRequest{"res://r"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->contents[0].text, "[1]");
}

// ---- mutual TLS --------------------------------------------------------------------------------

class MutualTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new std::optional<testing::TestPki>(testing::MakeTestPki(TempDir("pki")));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  const testing::TestPki& pki() { return **pki_; }
  void SetUp() override {
    if (!*pki_) GTEST_SKIP() << "openssl command not available";
  }
  std::string MtlsConfig(const std::string& url, const std::string& cert, const std::string& key,
                         const std::string& roots, int retries) {
    return R"({"method":"GET","url":")" + url + R"(","numberOfRetries":)" + std::to_string(retries) +
           R"(,"mTLS":{"certFile":")" + cert + R"(","keyFile":")" + key + R"(","rootCAFile":")" + roots + "\"}}";
  }
  static std::optional<testing::TestPki>* pki_;
};
std::optional<testing::TestPki>* MutualTlsTest::pki_ = nullptr;

TEST_F(MutualTlsTest, ClientCertificateAndPooling) {
  testing::ServerTls tls{pki().serverCert, pki().serverKey, pki().caCert};
  TestHttpServer a(tls), b(tls);
  for (auto* s : {&a, &b})
    s->Handle("/who", [](const HttpRequest& r) { return HttpResponse::Json(R"({"cn":")" + r.clientCertSubject + "\"}"); });

  // A roots file may hold other blocks: only certificates count.
  std::string roots = pki().dir + "/roots-with-key.pem";
  {
    std::ifstream ca(pki().caCert), key(pki().caKey);
    std::ofstream out(roots);
    out << key.rdbuf() << ca.rdbuf();
  }
  std::string first = "HTTPS://localhost:" + std::to_string(a.port()) + "/who";
  auto one = MustNew(MtlsConfig(first, pki().clientCert, pki().clientKey, roots, 2));
  ASSERT_TRUE(one);
  auto r1 = one->HandleToolCall(Context::Background(), Call("{}"));
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  EXPECT_NE(Text(*r1).find("CN=client-one"), std::string::npos) << Text(*r1);

  // Same host, another port, certificate and retry count: the pooled client is used unchanged.
  std::string second = "https://localhost:" + std::to_string(b.port()) + "/who";
  auto two = MustNew(MtlsConfig(second, pki().client2Cert, pki().client2Key, pki().caCert, 7));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->client(), one->client());
  EXPECT_EQ(two->client()->Retry().maxRetries, 2u);
  auto r2 = two->HandleToolCall(Context::Background(), Call("{}"));
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_NE(Text(*r2).find("CN=client-one"), std::string::npos) << Text(*r2);

  // Without mutual TLS every backend gets a client of its own.
  auto plain1 = MustNew(R"({"method":"GET","url":"http://localhost/x"})");
  auto plain2 = MustNew(R"({"method":"GET","url":"http://localhost/x"})");
  EXPECT_NE(plain1->client(), plain2->client());
  EXPECT_FALSE(plain1->client()->IsMutualTls());
}

TEST_F(MutualTlsTest, ServerNotSignedByTheRootsIsRefused) {
  testing::ServerTls tls{pki().serverCert, pki().serverKey, pki().caCert};
  TestHttpServer server(tls, "127.0.0.2");
  server.Handle("/who", [](const HttpRequest&) { return HttpResponse::Json("{}"); });
  auto b = MustNew(MtlsConfig(server.Url("/who"), pki().clientCert, pki().clientKey, pki().otherCaCert, 0));
  ASSERT_TRUE(b);
  auto out = b->CallTool(Context::Background(), Call("{}"));
  EXPECT_EQ(Text(out.result), "failed to send request to backend");
  EXPECT_EQ(server.Count("/who"), 0u);
}

TEST_F(MutualTlsTest, KeyMustMatchCertificate) {
  auto b = New(json::parse(MtlsConfig("https://127.0.0.3/x", pki().clientCert, pki().client2Key, pki().caCert, 0)),
               kToolMethods);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "private key does not match public key");
}

}  // namespace
}  // namespace quivra::backends::http

namespace quivra::backends::http {
namespace {

// The API sees each call as a child of the request's trace: same trace id, a span id of its own,
// the client's tracestate; a call outside any request sends no trace headers.
TEST_F(HttpBackendCallTest, CallsCarryTheRequestsTrace) {
  server.Handle("/traced", [](const HttpRequest&) { return HttpResponse::Json("{}"); });
  const std::string clientParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  auto request = trace::Span::Serve(Context::Background(), clientParent, "vendor=1", "tools/call");
  auto b = Backend("/traced", "", "GET");
  ASSERT_TRUE(b);
  ASSERT_FALSE(b->CallTool(request.Ctx(), Call("{}")).result.isError);
  ASSERT_FALSE(b->CallTool(request.Ctx(), Call("{}")).result.isError);
  ASSERT_FALSE(b->CallTool(Context::Background(), Call("{}")).result.isError);

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  auto first = trace::ParseTraceparent(seen[0].Header("traceparent"));
  auto second = trace::ParseTraceparent(seen[1].Header("traceparent"));
  ASSERT_TRUE(first && second) << seen[0].Header("traceparent");
  EXPECT_EQ(first->TraceIdHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_NE(first->SpanIdHex(), "00f067aa0ba902b7");
  EXPECT_NE(first->SpanIdHex(), second->SpanIdHex());
  EXPECT_EQ(seen[0].Header("tracestate"), "vendor=1");
  EXPECT_FALSE(seen[2].HasHeader("traceparent"));
  EXPECT_FALSE(seen[2].HasHeader("tracestate"));
}

}  // namespace
}  // namespace quivra::backends::http
