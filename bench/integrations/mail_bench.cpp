// Any 5 MB e-mail body must be read within the tool's deadline and 64 MiB of extra memory. Each
// shape is timed in process; its peak memory is measured once in a child process (a fresh
// high-water mark), starting from the message as it arrives (the JSON text of the mail API's
// answer) and ending with the text.
//
//   build/bench/integrations/mail_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "integrations/google/message_text.h"
#include "util/base64.h"

namespace {

namespace json = boost::json;
using quivra::integrations::google::ReadMessageBody;
using quivra::integrations::google::TextLimits;

constexpr size_t kBodyBytes = 5u << 20;

std::string Repeat(const std::string& unit) {
  std::string out;
  out.reserve(kBodyBytes + unit.size());
  while (out.size() < kBodyBytes) out += unit;
  return out;
}

struct Shape {
  const char* name;
  std::string mime;
  std::string body;
};

std::vector<Shape> Shapes() {
  std::string nested;
  while (nested.size() < kBodyBytes / 2) nested += "<div>";
  nested += "x";
  while (nested.size() < kBodyBytes) nested += "</div>";
  std::string formatting;
  for (int i = 0; formatting.size() < kBodyBytes / 2; ++i) formatting += "<b id=" + std::to_string(i) + ">";
  while (formatting.size() < kBodyBytes) formatting += "</div>x";
  std::string attrs = "<p";
  for (int i = 0; attrs.size() < kBodyBytes; ++i) attrs += " a" + std::to_string(i) + "=v";
  attrs += ">";
  return {
      {"unclosed spans", "text/html", Repeat("<span>")},
      {"nested divs", "text/html", nested},
      {"reopened formatting", "text/html", formatting},
      {"attributes", "text/html", attrs},
      {"tables and paragraphs", "text/html", Repeat("<table><tr><td><b><i>cell</td><p>text<span>")},
      {"ordinary newsletter", "text/html",
       Repeat("<div class=\"row\"><p style=\"color:#333\">Hello <a href=\"https://example.com/x\">reader</a>, "
              "&amp; welcome.</p><img src=\"a.png\" alt=\"\"><br></div>\n")},
      {"entities", "text/html", Repeat("&amp;lt;&nbsp;&#x41;&eacute;")},
      {"svg nesting", "text/html", "<svg>" + Repeat("<g>")},
      {"plain text", "text/plain", Repeat("Some words in a line \t\t  with  spaces\n\n\n")},
      // As many elements as the input allows: the parser's budget is spent.
      {"dense paragraphs", "text/html", Repeat("<p>a")},
      {"dense line breaks", "text/html", Repeat("<br>")},
  };
}

std::string Base64Url(const std::string& bytes) {
  std::string b = quivra::Base64Encode(bytes);
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b;
}

// The mail API's answer for a message whose only part is `shape`.
std::string Wire(const Shape& shape) {
  json::object payload{{"mimeType", shape.mime}, {"body", json::object{{"data", Base64Url(shape.body)}}}};
  return json::serialize(json::object{{"id", "m1"}, {"payload", std::move(payload)}});
}

size_t Read(const std::string& wire) {
  json::value message = json::parse(wire);
  json::value payload = std::move(message.get_object()["payload"]);
  message = nullptr;
  auto text = ReadMessageBody(payload, TextLimits{});
  return text ? text->text.size() : 0;
}

// Peak resident memory (KiB) since the last ResetPeak; -1 when unknown.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Freed memory goes back to the system and the peak starts again from what is resident now.
void ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Peak resident growth (KiB) of reading `wire` in a child process; -1 when the child failed.
long PeakGrowthKiB(const std::string& wire) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ResetPeak();
    const long before = PeakKiB();
    std::string copy = wire;  // the answer's body as received
    benchmark::DoNotOptimize(Read(copy));
    long growth = PeakKiB() - before;
    (void)!write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(fds[1]);
  long growth = -1;
  if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return growth;
}

void BM_ReadHostileBody(benchmark::State& state) {
  static const std::vector<Shape> shapes = Shapes();
  const Shape& shape = shapes[static_cast<size_t>(state.range(0))];
  const std::string wire = Wire(shape);
  const long growth = PeakGrowthKiB(wire);
  size_t textBytes = 0;
  for (auto _ : state) textBytes = Read(wire);
  state.SetLabel(shape.name);
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  state.counters["text_KiB"] = static_cast<double>(textBytes) / 1024.0;
}
BENCHMARK(BM_ReadHostileBody)->DenseRange(0, 10)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
