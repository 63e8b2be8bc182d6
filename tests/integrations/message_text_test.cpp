/*
 * Checks how a mail payload in the API's JSON form becomes readable plain text. Tables of small
 * inputs fix the choice of body parts, the removal of HTML, the tidying of whitespace and the way
 * markup is cut down before parsing. Further tests set limits on input size, parser memory and
 * time. The last one runs extreme documents in a child process, so that peak memory can be
 * measured per document and a runaway conversion killed without losing the test program.
 */
#include "integrations/google/message_text.h"

#include <poll.h>
#include <signal.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>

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

// A container carries only a size in its body and no data, so any text has to come from its parts.
json::object Multi(std::string mime, json::array parts) {
  return json::object{{"mimeType", mime}, {"parts", std::move(parts)}, {"body", json::object{{"size", 0}}}};
}

TEST(MessageText, BodyFromPayloads) {
  // The attachment has an attachmentId where a text part has data, so there is nothing in it to
  // decode.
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
  // Some rows combine several steps. "&amp;lt;" becomes "&lt;" in the first decoding and "<" in
  // the second, and "aGk" is "hi" without its padding. In the nested case the inner alternative
  // gives "first", the next part "second", and a line break joins them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageBodyText(c.payload), c.want);
  }
}

TEST(MessageText, StripHTMLAndSpaces) {
  EXPECT_EQ(StripHTML(""), "");
  EXPECT_EQ(StripHTML("  <div>a<span>b</span></div>\n "), "ab");
  EXPECT_EQ(StripHTML("plain & simple"), "plain & simple");
  // Escaped tags survive because what decoding produces is not searched for tags again.
  EXPECT_EQ(StripHTML("<p>&lt;b&gt;not a tag&lt;/b&gt;</p>"), "<b>not a tag</b>");
  // A run of blanks shrinks to one space, but a single tab stays a tab. Blanks before a line break
  // go, and three or more line breaks become two.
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

TEST(MessageText, MarkupIsBoundedBeforeParsing) {
  // Six nested divs against a limit of three: the inner three start tags are dropped along with
  // the end tags that belong to them, so the output stays balanced and keeps the "x".
  std::string deep;
  for (int i = 0; i < 6; ++i) deep += "<div class=\"c\">";
  deep += "x";
  for (int i = 0; i < 6; ++i) deep += "</div>";
  struct Case {
    const char* name;
    std::string in;
    size_t depth;
    std::string want;
  } cases[] = {
      {"attributes, comments and doctypes go", "<!DOCTYPE html><p id='a>b' title=x>t<!-- <div> -->u</p>", 8,
       "<p>tu</p>"},
      {"deep start tags dropped with their end tags", deep, 3, "<div><div><div>x</div></div></div>"},
      {"script contents kept as they are", "<script type=x>if (a<b) '<div>'</script ><b>t</b>", 8,
       "<script>if (a<b) '<div>'</script><b>t</b>"},
      {"unclosed formatting elements count until closed", "<b><i><u>x</div><s>y", 3, "<b><i><u>x</div>y"},
      {"self-closing counts only in foreign content", "<svg><g/><g/><title>a<b>c</b></title></svg><div/>z", 3,
       "<svg><g/><g/><title>a<b>c</b></title></svg><div/>z"},
      {"cdata only in foreign content", "<svg><![CDATA[a<b]]></svg><![CDATA[hidden]]>t", 8,
       "<svg>a&lt;b</svg>t"},
      {"abrupt comments", "a<!-->b<!--->c", 8, "abc"},
      {"a tag the input ends in is dropped", "ok<div title=\"never closed", 8, "ok"},
      {"plaintext swallows the rest", "<plaintext><b>x", 8, "<plaintext><b>x"},
      {"stray less-than signs are text", "a < b <3 </>", 8, "a < b <3 "},
  };
  // In the row with unclosed formatting elements, b, i and u use up the limit of three. The stray
  // </div> is passed on but closes none of them, so <s> would be the fourth and is dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoundMarkup(c.in, c.depth), c.want);
  }
  // With the last argument true the tags go altogether and script contents with them, while the
  // title's text stays. References are left undecoded at this stage, hence "&amp;" in the result.
  EXPECT_EQ(BoundMarkup("<p>a<script>s</script><title>t</title>&amp;<b x=1>b</b>", 8, true), "at&amp;b");
}

// What the limits leave of a document's text: a cut past maxInputBytes, the plain scan when the
// parser's budget is spent (same text for ordinary markup), an error once the context has ended.
TEST(MessageText, LimitsKeepTheText) {
  const std::string part = "<h1>Title &amp;amp; more</h1><p>One<p>Two <i>three</i><style>x{}</style>"
                           "<ul><li>four<li>five</ul>";
  EXPECT_EQ(StripHTML(part), "Title & moreOneTwo threefourfive");
  std::string doc;
  for (int i = 0; i < 300; ++i) doc += part;
  // Enough for the text alone, not for the document's tree.
  TextLimits tight;
  tight.maxParserBytes = 256 << 10;
  auto fallback = StripHTML(doc, tight);
  ASSERT_TRUE(fallback.ok());
  // The call without limits returns the text itself, the one with limits a result that can fail;
  // both must give the same text for these 300 copies.
  EXPECT_EQ(*fallback, StripHTML(doc));

  TextLimits small;
  small.maxInputBytes = 16;
  json::value plain = Leaf("text/plain", std::string(100, 'p'));
  auto read = ReadMessageBody(plain, small);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->text, std::string(16, 'p'));
  EXPECT_TRUE(read->cut);
  // Exactly 16 bytes fit the limit of 16, so cut is set only when something was really left out.
  auto whole = ReadMessageBody(Leaf("text/plain", std::string(16, 'p')), small);
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->cut);

  std::string big;
  for (int i = 0; i < 20000; ++i) big += "<p>para</p>";
  Context ended = Context::Background().WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  TextLimits late;
  // TextLimits holds a pointer to the context, so the context must stay alive for as long as the
  // limits are used.
  late.ctx = &ended;
  auto timedOut = StripHTML(big, late);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().kind(), ErrorKind::kTimedOut);
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  // The same limits now point to a cancelled context, and the error kind has to tell cancelling
  // apart from a passed deadline.
  late.ctx = &cancelled;
  auto stopped = ReadMessageBody(Leaf("text/html", big), late);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::kCancelled);
}

// Peak resident memory (KiB) since the last ResetPeak; -1 when unknown.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmHWM:   1234 kB". The label is six characters long, and stol skips the
    // blanks and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Freed memory goes back to the system and the peak starts again from what is resident now.
void ResetPeak() {
  // Trimming comes before the reset: pages that malloc still held would otherwise count in the
  // starting peak and hide later growth. Writing 5 to clear_refs makes Linux restart the peak
  // counter.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// finished means the pipe ended before the deadline, which a crash also causes, so status has to
// be checked as well. rssGrowthKiB stays -1 when no report arrived.
struct ChildRun {
  bool finished = false;
  int status = -1;
  long rssGrowthKiB = -1;
  std::string text;
};

// Runs `work` in a child process and reports how much its peak resident memory grew; waits for it
// with a deadline and kills it past that.
ChildRun InChild(const std::function<std::string()>& work, std::chrono::seconds deadline) {
  ChildRun out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ResetPeak();
    const long before = PeakKiB();
    std::string text = work();
    // The report is the growth in KiB, a line break and the first 64 bytes of text. It is small
    // enough for the pipe to take at once.
    std::string report = std::to_string(PeakKiB() - before) + "\n" + text.substr(0, 64);
    (void)!write(fds[1], report.data(), report.size());
    // _exit skips exit handlers and the flushing of stdio buffers copied by fork, which would
    // otherwise print the parent's pending output a second time.
    _exit(0);
  }
  // The parent must drop its own write end, or read() would never report the end of the stream
  // after the child exits.
  close(fds[1]);
  std::string report;
  auto until = std::chrono::steady_clock::now() + deadline;
  char buf[256];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      out.finished = true;
      break;
    }
    report.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // The kill has to come before waitpid, which would otherwise block for as long as the overdue
  // work keeps running.
  if (!out.finished) kill(pid, SIGKILL);
  waitpid(pid, &out.status, 0);
  auto nl = report.find('\n');
  if (out.finished && nl != std::string::npos) {
    out.rssGrowthKiB = std::stol(report.substr(0, nl));
    out.text = report.substr(nl + 1);
  }
  return out;
}

// Bodies that once cost gigabytes or minutes: each is read within a loose memory bound, in time.
TEST(MessageText, HostileHtmlIsReadWithinBounds) {
  std::string spans;
  while (spans.size() < 60000) spans += "<span>";
  spans += "end";
  std::string divs;
  for (int i = 0; i < 200000; ++i) divs += "<div>";
  divs += "deep";
  for (int i = 0; i < 200000; ++i) divs += "</div>";
  // Formatting elements with distinct attributes, closed again and again by an outer end tag: each
  // reopening used to clone all of them.
  std::string clones;
  for (int i = 0; i < 200; ++i) clones += "<div>";
  for (int i = 0; i < 2000; ++i) clones += "<b id=" + std::to_string(i) + ">";
  for (int i = 0; i < 2000; ++i) clones += "</div>x";
  std::string attrs = "<p";
  for (int i = 0; i < 100000; ++i) attrs += " a" + std::to_string(i);
  attrs += ">attrs";
  std::string huge;  // 5 MB of mixed markup: cut before parsing
  while (huge.size() < (5u << 20)) huge += "<div><p>text <b>bold</b> <a href='x'>link</a></p></div>\n";
  struct Case {
    const char* name;
    std::string html;
    std::string wantPrefix;
  } cases[] = {
      {"60 KB of unclosed spans", spans, "end"},
      {"200,000 nested divs", divs, "deep"},
      {"reopened formatting elements", clones, "xxx"},
      {"100,000 attributes on one tag", attrs, "attrs"},
      {"5 MB of markup", huge, "text bold link\ntext bold link"},
  };
  // The bound is 128 MiB of growth over the child's starting point.
  constexpr long kMaxGrowthKiB = 128 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload is built before the fork, so its memory belongs to the child's baseline and only
    // the conversion counts as growth.
    json::value payload = Leaf("text/html", c.html);
    auto run = InChild([&] { return MessageBodyText(payload); }, std::chrono::seconds(120));
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    EXPECT_LT(run.rssGrowthKiB, kMaxGrowthKiB);
    // Only a prefix is compared, since the child sends back no more than 64 bytes; an expected
    // text longer than that could never match.
    EXPECT_EQ(run.text.rfind(c.wantPrefix, 0), 0u) << run.text;
  }
}

}  // namespace
}  // namespace quivra::integrations::google
