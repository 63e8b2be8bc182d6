/*
 * Exercises the file backend on a real temporary directory tree: its configuration, the
 * walk-through listing, and reads of files and directories through resource handlers. The fixture
 * makes a served directory with a sibling outside it, so tests can try to escape through dot-dot,
 * absolute paths and symlinks. Most tests write files, build a backend from JSON text, then read
 * through a handler and compare URIs, types, contents or the exact error. Later tests cover
 * special files, size limits, cancellation and handler lifetime.
 */
#include "backends/file/file_backend.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "util/uri_template.h"

namespace quivra::backends::file {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::string_literals;

// Expects well-formed, padded base64. Four characters decode to three bytes, padding included, so
// "YQ==" first gives three bytes and loses two for its two equals signs, leaving "a".
std::string DecodeBase64(const std::string& s) {
  // As long as the encoded text, which is more than the decoded bytes need; the real length is set
  // after decoding.
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  // The decoder keeps the padding as zero bytes.
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) out.pop_back();
  return out;
}

// Gives each test a fresh tree: root with an empty sub is what backends serve, and
// outside/secret.txt is a file that exists but must stay out of reach.
class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/quivra-file-backend-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/sub");
    fs::create_directories(base_ + "/outside");
    Write(base_ + "/outside/secret.txt", "secret");
  }
  // Removes symlinks themselves and not what they point to, so links to places outside the tree do
  // no harm here.
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const std::string& path, const std::string& data) {
    // The temporary stream is closed at the end of the statement, so the data is on file before
    // the caller goes on. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << data;
  }

  // Reports a failure and returns null instead of stopping the test, as a fatal assertion cannot
  // be used in a function that returns a value.
  static std::unique_ptr<FileBackend> Make(const std::string& configJson) {
    auto b = New(json::parse(configJson));
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
    return b.ok() ? std::move(b.value()) : nullptr;
  }

  static std::string PathConfig(const std::string& path, const std::string& extra = "") {
    // Serializing escapes quotes and backslashes in the path. The extra text goes in right after
    // the opening brace, so it must end with a comma: `"a": 1, ` gives `{"a": 1, "path":"/srv"}`.
    return json::serialize(json::value{{"path", path}}).insert(1, extra);
  }

  static std::shared_ptr<const uritemplate::Template> Uri(const char* text) {
    auto t = uritemplate::Parse(text);
    EXPECT_TRUE(t.ok());
    return t.value();
  }

  // Makes a handler and calls it once. A null uriTemplate means the configured path is used as it
  // stands, with no values taken from the URI.
  static Result<mcp::ReadResourceResult> ReadVia(FileBackend& b, const char* uriTemplate, const std::string& uri,
                                                 const std::string& mime = "") {
    auto handler = b.GetResourceHandler(uriTemplate ? Uri(uriTemplate) : nullptr, mime);
    return handler(Context::Background(), mcp::ReadResourceRequest{uri});
  }

  // The whole temporary directory, removed after the test; root_ is the part of it that is served.
  std::string base_;
  std::string root_;
};

TEST_F(FileBackendTest, NewValidatesItsConfig) {
  struct Case {
    const char* name;
    const char* config;
    const char* want;  // "" for success
  } cases[] = {
      {"plain path", R"({"path": "/srv"})", ""},
      {"key in any case", R"({"PATH": "/srv", "EnableWalkthrough": true})", ""},
      {"empty path", R"({"path": ""})", "path is not set"},
      {"absent path", R"({})", "path is not set"},
      {"null config", "null", "path is not set"},
      {"path of the wrong type", R"({"path": 3})", "path"},
      {"not an object", R"([1])", "object"},
      {"bad template", R"({"path": "/srv/{{.a"})", "template: FilePath:1:6: unclosed action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = New(json::parse(c.config));
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(b.ok()) << b.error().message();
    } else {
      ASSERT_FALSE(b.ok());
      // Looks for a fragment, so the wording around it is free to change.
      EXPECT_NE(b.error().message().find(c.want), std::string::npos) << b.error().message();
    }
  }
  // Keys match whatever their case, and a path without template actions leaves pathTemplate null.
  auto b = Make(R"({"Path": "/srv", "enableWalkThrough": true, "FILEHEADINDESC": true})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->conf().Path, "/srv");
  EXPECT_TRUE(b->conf().EnableWalkthrough);
  EXPECT_TRUE(b->conf().FileHeadInDesc);
  EXPECT_EQ(b->pathTemplate(), nullptr);
}

// A directory comes before its contents, and names are paths below the root with a leading slash.
// The root itself has an empty name, hence the trailing blank in its description.
TEST_F(FileBackendTest, WalkThroughListsTheTreeInOrder) {
  Write(root_ + "/a.txt", "hello");
  Write(root_ + "/sub/b.json", "{}");
  auto b = Make(PathConfig(root_, R"("enableWalkThrough": true, )"));
  auto got = b->GetDynamicResources("file:///docs", "application/x-default");
  ASSERT_TRUE(got.ok()) << got.error().message();
  struct Want {
    std::string uri, name, desc, mime, path;
  } want[] = {
      {"file:///docs", "", "Directory ", "", root_},
      {"file:///docs/a.txt", "/a.txt", "File /a.txt", "text/plain", root_ + "/a.txt"},
      {"file:///docs/sub", "/sub", "Directory /sub", "", root_ + "/sub"},
      {"file:///docs/sub/b.json", "/sub/b.json", "File /sub/b.json", "application/json", root_ + "/sub/b.json"},
  };
  ASSERT_EQ(got->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].uri);
    const auto& r = (*got)[i];
    EXPECT_EQ(r.URI, want[i].uri);
    EXPECT_EQ(r.Name, want[i].name);
    EXPECT_EQ(r.Description, want[i].desc);
    EXPECT_EQ(r.MIMEType, want[i].mime);
    EXPECT_EQ(r.Backend.Type, "file");
    // The listed configuration holds just the path, without the walk-through flag, so a backend
    // built from it serves that one entry and does not list again.
    EXPECT_EQ(r.Backend.Config, (json::value{{"path", want[i].path}}));
  }
}

TEST_F(FileBackendTest, WalkThroughOffOrOnAFileListsNothing) {
  Write(root_ + "/a.txt", "hello");
  auto off = Make(PathConfig(root_));
  auto got = off->GetDynamicResources("file:///docs", "");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  auto file = Make(PathConfig(root_ + "/a.txt", R"("enableWalkThrough": true, )"));
  got = file->GetDynamicResources("file:///a", "");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  // A missing path is accepted by New and noticed when the listing is asked for. This error names
  // the full path, unlike the errors of a read.
  auto missing = Make(PathConfig(root_ + "/nope", R"("enableWalkThrough": true, )"));
  got = missing->GetDynamicResources("file:///a", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "stat " + root_ + "/nope: no such file or directory");
}

TEST_F(FileBackendTest, WalkThroughDescribesFilesByTheirHead) {
  Write(root_ + "/a_short.txt", std::string(100, 's'));
  // The letter changes after byte 512, so a head that is one byte too long or too short shows up
  // in the comparison below.
  Write(root_ + "/b_long.txt", std::string(512, 'l') + std::string(1488, 'x'));
  Write(root_ + "/c_empty", "");
  // Comes after the empty file in the listing, so bytes left over from an earlier head would show
  // in its description.
  Write(root_ + "/d_after.md", "# after");
  auto b = Make(PathConfig(root_, R"("enableWalkThrough": true, "fileHeadInDesc": true, )"));
  auto got = b->GetDynamicResources("res://t", "application/x-default");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 6u);  // root, four files, sub
  EXPECT_EQ((*got)[1].Description, std::string(100, 's'));
  EXPECT_EQ((*got)[2].Description, std::string(512, 'l') + "...");
  EXPECT_EQ((*got)[3].Description, "");
  EXPECT_EQ((*got)[3].MIMEType, "text/plain; charset=utf-8");  // sniffed from the empty head
  EXPECT_EQ((*got)[4].Description, "# after");
  EXPECT_EQ((*got)[4].MIMEType, "text/markdown");
}

TEST_F(FileBackendTest, WalkThroughConfigSurvivesQuotesAndBackslashes) {
  // The name holds a double quote and a backslash, which would break a configuration put together
  // as plain text.
  std::string odd = root_ + "/we\"ird\\name";
  fs::create_directories(odd);
  Write(odd + "/f.txt", "x");
  auto b = Make(PathConfig(odd, R"("enableWalkThrough": true, )"));
  auto got = b->GetDynamicResources("res://odd", "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  for (const auto& r : got.value()) {
    // A round trip through text shows that the listed configuration can be stored and loaded
    // again.
    auto again = New(json::parse(json::serialize(r.Backend.Config)));
    ASSERT_TRUE(again.ok());
  }
  EXPECT_EQ((*got)[1].Backend.Config.at("path").as_string(), odd + "/f.txt");
  EXPECT_EQ((*got)[1].URI, "res://odd/f.txt");
}

TEST_F(FileBackendTest, ReadsADirectoryOneRecordPerEntry) {
  Write(root_ + "/a.json", R"({"k": 1})");
  // The s suffix keeps the zero byte and what follows it; a plain literal would be cut there when
  // turned into a string.
  Write(root_ + "/img.png", "\x89PNG\r\n\x1A\n\x00\x01\x02\xFF"s);
  Write(root_ + "/sub/one.txt", "1");
  Write(root_ + "/sub/two.txt", "2");
  auto b = Make(PathConfig(root_));
  auto got = ReadVia(*b, nullptr, "file:///docs", "application/x-default");
  ASSERT_TRUE(got.ok()) << got.error().message();
  const auto& c = got->contents;
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].uri, "file:///docs/a.json");
  EXPECT_EQ(c[0].mimeType, "application/json");
  EXPECT_EQ(c[0].text, R"({"k": 1})");
  // A record carries either text or blob: the JSON file leaves blob unset, and the image leaves
  // text unset.
  EXPECT_FALSE(c[0].blob);
  EXPECT_EQ(c[1].uri, "file:///docs/img.png");
  EXPECT_EQ(c[1].mimeType, "image/png");
  EXPECT_FALSE(c[1].text);
  ASSERT_TRUE(c[1].blob);
  EXPECT_EQ(DecodeBase64(*c[1].blob), "\x89PNG\r\n\x1A\n\x00\x01\x02\xFF"s);
  EXPECT_EQ(c[2].uri, "file:///docs/sub");
  EXPECT_EQ(c[2].mimeType, "");
  // A sub-directory is not read in depth. Its record is a list of its entries' URIs, one a line,
  // each ended by a line break.
  EXPECT_EQ(c[2].text, "file:///docs/sub/one.txt\nfile:///docs/sub/two.txt\n");
}

TEST_F(FileBackendTest, ReadsOneFileWithDetectedOrDefaultType) {
  Write(root_ + "/notes", "plain words");
  Write(root_ + "/raw.bin", "\x00\x01\x02"s);
  auto text = Make(PathConfig(root_ + "/notes"));
  // The file has no extension and no default type is given, so the type has to come from the
  // contents.
  auto got = ReadVia(*text, nullptr, "res://notes");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->contents.size(), 1u);
  EXPECT_EQ(got->contents[0].uri, "res://notes");
  EXPECT_EQ(got->contents[0].mimeType, "text/plain; charset=utf-8");
  EXPECT_EQ(got->contents[0].text, "plain words");

  auto bin = Make(PathConfig(root_ + "/raw.bin"));
  got = ReadVia(*bin, nullptr, "res://raw", "text/plain");
  ASSERT_TRUE(got.ok());
  // The control bytes decide: the caller's text/plain does not override what was detected.
  EXPECT_EQ(got->contents[0].mimeType, "application/octet-stream");
  EXPECT_EQ(DecodeBase64(*got->contents[0].blob), "\x00\x01\x02"s);

  auto missing = Make(PathConfig(root_ + "/nope"));
  got = ReadVia(*missing, nullptr, "res://nope");
  ASSERT_FALSE(got.ok());
  // The client learns its URI and the reason, not where the file would lie.
  EXPECT_EQ(got.error().message(), "failed to read resource res://nope: no such file or directory");
}

TEST_F(FileBackendTest, PathTemplateIsFilledFromTheUri) {
  Write(root_ + "/a.txt", "alpha");
  Write(root_ + "/sub/b.json", "[]");
  auto b = Make(PathConfig(root_ + "/{{.name}}"));
  // A path with an action in it is kept as a parsed template and filled for each read.
  ASSERT_NE(b->pathTemplate(), nullptr);
  auto got = ReadVia(*b, "file:///docs/{name}", "file:///docs/a.txt");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->contents[0].text, "alpha");
  EXPECT_EQ(got->contents[0].uri, "file:///docs/a.txt");

  auto nested = Make(PathConfig(root_ + "/{{index . \"dir\"}}/{{.file}}"));
  got = ReadVia(*nested, "res://{dir}/{file}", "res://sub/b.json");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->contents[0].mimeType, "application/json");

  // A URI that does not match leaves the template without values.
  got = ReadVia(*b, "file:///docs/{name}", "other://x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to read resource other://x: no such file or directory");

  // An empty value names the served directory itself.
  got = ReadVia(*b, "res://x{?name}", "res://x?name=");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->contents.size(), 2u);
  // Entry names are added to the end of the requested URI as it stands, even after a query.
  EXPECT_EQ(got->contents[0].uri, "res://x?name=/a.txt");
  EXPECT_EQ(got->contents[1].text, "res://x?name=/sub/b.json\n");

  // The template parses, so the backend is built; the lookup of a part inside a string fails when
  // a read fills in the value.
  auto failing = Make(PathConfig(root_ + "/{{.name.part}}"));
  got = ReadVia(*failing, "file:///docs/{name}", "file:///docs/a.txt");
  ASSERT_FALSE(got.ok());
  // A search that starts and ends at position 0 tests for a prefix, which leaves the rest of the
  // template engine's message open.
  EXPECT_EQ(got.error().message().rfind(
                "failed to read resource file:///docs/a.txt: failed to apply path template\ntemplate: FilePath:", 0),
            0u)
      << got.error().message();
}

TEST_F(FileBackendTest, TemplatedPathsCannotLeaveTheServedDirectory) {
  Write(root_ + "/a.txt", "alpha");
  // Two links lead out of the tree, one to a file and one to a directory; link_in points back
  // inside and must keep working.
  fs::create_symlink(base_ + "/outside/secret.txt", root_ + "/link_out");
  fs::create_symlink(base_ + "/outside", root_ + "/dir_out");
  fs::create_symlink(root_ + "/a.txt", root_ + "/sub/link_in");
  auto b = Make(PathConfig(root_ + "/{{.name}}"));
  // A plain {name} takes a slash just in its encoded form, %2F, while {+name} also takes raw
  // slashes, so both ways of passing a longer path are tried.
  struct Case {
    const char* name;
    const char* uriTemplate;
    const char* uri;
  } refused[] = {
      {"dot-dot", "res://{name}", "res://..%2Foutside%2Fsecret.txt"},
      {"dot-dot through reserved expansion", "res://{+name}", "res://../outside/secret.txt"},
      {"dot-dot after a sub-directory", "res://{+name}", "res://sub/../../outside/secret.txt"},
      {"parent itself", "res://{name}", "res://.."},
      {"symlink to a file outside", "res://{name}", "res://link_out"},
      {"symlink to a directory outside", "res://{name}", "res://dir_out"},
      {"through a symlinked directory", "res://{+name}", "res://dir_out/secret.txt"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = ReadVia(*b, c.uriTemplate, c.uri);
    ASSERT_FALSE(got.ok());
    // Every target here exists, so the message has to show that the location was the reason, not a
    // missing file.
    EXPECT_NE(got.error().message().find("outside the served directory"), std::string::npos) << got.error().message();
  }

  // Absolute values: a path made only of the template resolves against the working directory.
  auto whole = Make(PathConfig("{{.p}}"));
  // base_ starts with a slash, so the value of p is an absolute path and becomes the whole file
  // path.
  auto got = ReadVia(*whole, "res://{+p}", "res://" + base_ + "/outside/secret.txt");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("outside the served directory"), std::string::npos);

  // Symlinks that stay inside are followed.
  got = ReadVia(*b, "res://{+name}", "res://sub/link_in");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->contents[0].text, "alpha");
  // ... and the contents are typed by the name asked for, not by the link's target.
  Write(root_ + "/v2.dat", "{}");
  // The target's extension is .dat, so a type of application/json can come just from the link's
  // own name.
  fs::create_symlink(root_ + "/v2.dat", root_ + "/latest.json");
  got = ReadVia(*b, "res://{name}", "res://latest.json");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->contents[0].mimeType, "application/json");
}

// One link to the outside makes the whole read or listing fail; it is not quietly left out. This
// holds for a templated path, a fixed path and a walk from further up.
TEST_F(FileBackendTest, DirectoryEntriesCannotPointOutside) {
  Write(root_ + "/a.txt", "alpha");
  fs::create_symlink(base_ + "/outside/secret.txt", root_ + "/sub/link_out");
  auto templated = Make(PathConfig(root_ + "/{{.name}}"));
  auto got = ReadVia(*templated, "res://{name}", "res://sub");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("outside the served directory"), std::string::npos);

  // The served directory is now sub itself, so the check must also work where no value from the
  // URI is involved.
  auto plain = Make(PathConfig(root_ + "/sub"));
  got = ReadVia(*plain, nullptr, "res://sub");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("outside the served directory"), std::string::npos);

  auto walk = Make(PathConfig(root_, R"("enableWalkThrough": true, )"));
  auto listed = walk->GetDynamicResources("res://r", "");
  ASSERT_FALSE(listed.ok());
  EXPECT_NE(listed.error().message().find("outside the served directory"), std::string::npos);
}

// On Linux ru_maxrss is in kilobytes. It is a high-water mark for the process and never falls, so
// the difference of two calls shows how far the peak has grown.
long PeakResidentKb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Reads on a thread so that a read that blocks (as a FIFO's open() would) fails the test
// instead of hanging it; the FIFO is then opened for writing to let the read go.
Result<mcp::ReadResourceResult> ReadWithin(const mcp::ResourceHandler& h, const Context& ctx, const std::string& uri,
                                           const std::string& fifoToRelease = "") {
  // The lambda holds references to the parameters. That works because get() below waits for the
  // thread before this function returns.
  auto f = std::async(std::launch::async, [&] { return h(ctx, mcp::ReadResourceRequest{uri}); });
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the read of " << uri << " blocked";
    if (!fifoToRelease.empty()) {
      // O_NONBLOCK makes this open fail at once when nobody is reading, where it would otherwise
      // block too. Opening and closing the write end gives a waiting reader an end of file.
      int fd = ::open(fifoToRelease.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  // Also reached after a timeout, so a read still stuck on the FIFO has to be let go first or this
  // would wait forever.
  return f.get();
}

TEST_F(FileBackendTest, SpecialAndOversizedFilesAreRefusedWithinMemoryBounds) {
  Write(root_ + "/a.txt", "alpha");
  // A 1 GiB sparse file costs nothing on disk; reading it whole would cost gigabytes.
  {
    // Creates an empty file, which the next line extends to 2^30 bytes without writing data.
    std::ofstream(root_ + "/huge.bin");
    fs::resize_file(root_ + "/huge.bin", 1ull << 30);
  }
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  Limits limits;
  // 1 << 20 is the 1048576 that the expected messages quote.
  limits.maxResourceBytes = 1 << 20;
  auto make = [&](const std::string& path) {
    auto b = New(json::parse(PathConfig(path)), limits);
    EXPECT_TRUE(b.ok());
    // The backend is destroyed on return, so these reads also depend on a handler that owns what
    // it needs.
    return (*b)->GetResourceHandler(nullptr, "");
  };
  const long peakBefore = PeakResidentKb();
  struct Case {
    const char* name;
    std::string path;
    const char* uri;
    const char* want;
  } cases[] = {
      {"huge sparse file", root_ + "/huge.bin", "res://huge", "failed to read resource res://huge: the contents exceed the limit of 1048576 bytes"},
      {"FIFO", root_ + "/pipe", "res://pipe", "failed to read resource res://pipe: not a regular file"},
      {"/dev/zero", "/dev/zero", "res://zero", "failed to read resource res://zero: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadWithin(make(c.path), Context::Background(), c.uri, root_ + "/pipe");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    // The client must not learn where the served directory lies.
    EXPECT_EQ(got.error().message().find(root_), std::string::npos);
  }
  // The growth limit is 32 MiB, far below the 1 GiB file, so the size must be noticed before much
  // of it has been read into memory.
  EXPECT_LT(PeakResidentKb() - peakBefore, 32 * 1024);

  // A directory read leaves special files out and bounds the files it reads together.
  ASSERT_EQ(::symlink("/dev/zero", (root_ + "/zero").c_str()), 0);
  // Left in place, this file would break the size limit by itself and hide the results tested
  // next.
  fs::remove(root_ + "/huge.bin");
  auto dir = ReadWithin(make(root_), Context::Background(), "res://d", root_ + "/pipe");
  ASSERT_FALSE(dir.ok());  // the symlink to /dev/zero leads outside the tree
  EXPECT_NE(dir.error().message().find("outside the served directory"), std::string::npos);
  // Removes the link, not the device; with it gone the same directory can be read.
  fs::remove(root_ + "/zero");
  dir = ReadWithin(make(root_), Context::Background(), "res://d", root_ + "/pipe");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  ASSERT_EQ(dir->contents.size(), 2u);  // a.txt and sub; no pipe
  EXPECT_EQ(dir->contents[0].uri, "res://d/a.txt");
  EXPECT_EQ(dir->contents[1].uri, "res://d/sub");
  // Each file is 614400 bytes and fits the limit alone; together they make 1228800, over 1048576,
  // so the limit must apply to the sum.
  Write(root_ + "/b.txt", std::string(600 * 1024, 'b'));
  Write(root_ + "/c.txt", std::string(600 * 1024, 'c'));
  dir = ReadWithin(make(root_), Context::Background(), "res://d");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "failed to read resource res://d: the contents exceed the limit of 1048576 bytes");

  // Walk-through lists regular files and directories only.
  auto walk = Make(PathConfig(root_, R"("enableWalkThrough": true, )"));
  auto listed = walk->GetDynamicResources("res://w", "");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  for (const auto& r : *listed) EXPECT_NE(r.URI, "res://w/pipe");
  EXPECT_EQ(listed->size(), 5u);  // the root, a.txt, b.txt, c.txt, sub

  // A read whose caller has gone stops.
  Context gone = Context::Background().WithCancel();
  // Cancelled before the read starts, so the result does not depend on timing. The file is small
  // and readable, which leaves the cancelled context as the reason to fail.
  gone.Cancel();
  auto cancelled = ReadWithin(make(root_ + "/a.txt"), gone, "res://a");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "failed to read resource res://a: context canceled");
}

// The backend is gone at the closing brace, and so are this test's own references to both
// templates. A handler that merely pointed into them would use freed memory, so it must share or
// own them.
TEST_F(FileBackendTest, HandlerOutlivesTheBackend) {
  Write(root_ + "/a.txt", "alpha");
  mcp::ResourceHandler handler;
  {
    auto b = Make(PathConfig(root_ + "/{{.name}}"));
    handler = b->GetResourceHandler(Uri("res://{name}"), "text/plain");
  }
  auto got = handler(Context::Background(), mcp::ReadResourceRequest{"res://a.txt"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->contents[0].text, "alpha");
}

}  // namespace
}  // namespace quivra::backends::file
