// How often search_docs puts the right function first, or among the first three, for task
// phrasings a model might send; and how large its answers are. Reads a labelled set
// (search_labels.tsv beside this file): "doc NAMESPACE PATH" lines start a document, every other
// line is a query, a tab and the acceptable method names. Each document is imported alone.
//
//   search_quality [LABELS] [--misses] [--all] [--repeat N] [--answer QUERY]
//
// --answer prints the whole answer for the labelled query QUERY.
// --repeat ranks each query N more times for the CPU time per search (the first, cold, is left out).
//
// Paths in the set are relative to the checkout this was built from.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "catalogue/bm25/bm25.h"
#include "catalogue/catalogue.h"
#include "catalogue/examples/examples.h"
#include "codemode/search_docs.h"
#include "util/log.h"

namespace {

using namespace quivra;

// One labelled query. `accepted` holds full names with the namespace in front, since they are
// compared whole with a hit's tool name.
struct Query {
  std::string text;
  std::vector<std::string> accepted;
};

struct Document {
  std::string ns, path;
  std::vector<Query> queries;
};

// Works as a small state machine: a "doc " line opens a document and later query lines attach to
// `docs.back()`. A query line before the first document, or one without a tab, ends the process
// with status 2. Empty lines and lines starting with '#' are skipped.
std::vector<Document> ReadLabels(const std::string& file) {
  std::ifstream in(file);
  std::vector<Document> docs;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("doc ", 0) == 0) {
      // Fields are split at white space, so neither the namespace nor the path can contain a
      // blank.
      std::istringstream w(line.substr(4));
      Document d;
      w >> d.ns >> d.path;
      docs.push_back(std::move(d));
      continue;
    }
    auto tab = line.find('\t');
    if (tab == std::string::npos || docs.empty()) {
      std::fprintf(stderr, "bad line: %s\n", line.c_str());
      std::exit(2);
    }
    Query q{line.substr(0, tab), {}};
    std::istringstream w(line.substr(tab + 1));
    // Under namespace `shop`, the names "getBook listBooks" become `shop.getBook` and
    // `shop.listBooks`; a hit on either one is right.
    for (std::string n; w >> n;) q.accepted.push_back(docs.back().ns + "." + n);
    docs.back().queries.push_back(std::move(q));
  }
  return docs;
}

// CPU time of the whole process, not of the calling thread: waiting adds nothing, but work on
// other threads would be included.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes the first content item only; no content, or a `text` that is missing or not a string,
// gives an empty string and so a size of 0.
std::string AnswerText(const mcp::CallToolResult& r) {
  if (r.content.empty()) return "";
  const auto* t = r.content[0].if_contains("text");
  return t && t->is_string() ? std::string(t->get_string()) : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string labels = std::string(QUIVRA_SOURCE_DIR) + "/bench/catalogue/search_labels.tsv";
  bool misses = false, all = false;
  std::string answerFor;
  int repeat = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--repeat" && i + 1 < argc) repeat = std::atoi(argv[++i]);
    else if (a == "--misses") misses = true;
    else if (a == "--answer" && i + 1 < argc) answerFor = argv[++i];
    else if (a == "--all") all = true;
    else labels = a;
  }
  log::SetLevel(log::Level::Error);
  log::SetSink([](std::string_view) {});
  std::string root = QUIVRA_SOURCE_DIR;
  auto docs = ReadLabels(labels);
  size_t total = 0, top1 = 0, top3 = 0;
  // How the answer labels its first function, when it is right and when it is not.
  size_t rightStrong = 0, wrongStrong = 0;
  std::vector<size_t> sizes;
  double searchCpu = 0;
  size_t searches = 0;
  std::printf("%-8s %6s %8s %8s %9s %9s %9s %10s\n", "document", "funcs", "top-1", "top-3", "median B", "max B",
              "queries", "us/search");
  for (const auto& d : docs) {
    config::Config conf;
    config::OpenApi api;
    api.FilePath = d.path[0] == '/' ? d.path : root + "/" + d.path;
    // Must be the same namespace ReadLabels put before the accepted names, or no hit could equal
    // one of them.
    api.NameSpace = d.ns;
    api.ServerName = "https://api.example.invalid";
    api.AllowDestructive = true;
    api.ApiAuthToken = api.ApiAuthUser = api.ApiAuthPasswd = api.ApiAuthKey = "dummy";
    conf.OpenApiConf = config::OpenApiConfig{{api}};
    catalogue::Catalogue draft;
    // One failed import ends the whole run, so the totals are never printed for only part of the
    // labelled set.
    if (Status st = catalogue::LoadOpenApiSpec(conf, draft); !st.ok()) {
      std::fprintf(stderr, "%s: %s\n", d.path.c_str(), st.error().message().c_str());
      return 1;
    }
    std::shared_ptr<const catalogue::Catalogue> cat = catalogue::Finish(std::move(draft));
    // The search callback keeps this plain pointer. `cat` owns the catalogue and is declared
    // before `tool`, so it is destroyed after it.
    const catalogue::Catalogue* c = cat.get();
    codemode::SearchDocs tool(
        conf, cat, [](const std::string&) { return false; },
        [c](const std::string& q, size_t limit) { return c->BM25Search->SearchHits(q, limit); },
        [](const openapi::Schema& s) {
          auto t = examples::GenerateJSONExample(&s);
          return t ? *t : std::string();
        });
    size_t n1 = 0, n3 = 0;
    std::vector<size_t> docSizes;
    double cpu = 0;
    for (const auto& q : d.queries) {
      // This search is outside the timed span and supplies the hits even when `repeat` is 0. Its
      // limit of 3 is what makes the any_of test below mean "among the first three".
      auto hits = cat->BM25Search->SearchHits(q.text, 3);
      double t0 = CpuSeconds();
      for (int r = 0; r < repeat; ++r) hits = cat->BM25Search->SearchHits(q.text, 3);
      // Adds the mean of the repeats, so `cpu` holds one search's worth per query: 10 repeats
      // taking 2 ms in total add 0.2 ms.
      if (repeat > 0) cpu += (CpuSeconds() - t0) / repeat;
      auto accepted = [&](const bm25::SearchHit& h) {
        return std::find(q.accepted.begin(), q.accepted.end(), h.tool->Name) != q.accepted.end();
      };
      // No hits at all counts as a miss in both figures. A right first hit also satisfies `three`,
      // so `n3` is never below `n1`.
      bool first = !hits.empty() && accepted(hits[0]);
      bool three = std::any_of(hits.begin(), hits.end(), accepted);
      n1 += first;
      n3 += three;
      boost::json::object args{{"query", q.text}};
      // The answer comes from the tool's own search through the callback, separate from `hits`; it
      // supplies the size and the relevance label, while the ranking figures come from `hits`.
      auto r = tool.Handle(Context::Background(), {"search_docs", boost::json::serialize(args), nullptr});
      std::string text = r ? AnswerText(*r) : "";
      size_t size = text.size();
      if (q.text == answerFor) std::printf("%s\n", text.c_str());
      // The label must stand before the second heading to belong to the first function. With a
      // single result, find returns npos for "#### 2. ", the largest value, so a label found
      // anywhere still passes; with neither present, npos < npos is false.
      bool strongFirst = text.find("#### 1. ") != std::string::npos &&
                         text.find("[Relevance: matches your words]") < text.find("#### 2. ");
      (first ? rightStrong : wrongStrong) += strongFirst;
      docSizes.push_back(size);
      if (all || (misses && !first)) {
        // "3rd" covers a right function in second or third place, and MISS means none of the hits
        // was accepted.
        std::printf("  %s %-45s want %s; got", three ? (first ? "ok " : "3rd") : "MISS", q.text.c_str(),
                    q.accepted[0].c_str());
        for (const auto& h : hits) std::printf(" %s (%.1f, %.2f)", h.tool->Name.c_str(), h.score, h.coverage);
        std::printf(" (%zu B)\n", size);
      }
    }
    std::vector<size_t> sorted = docSizes;
    std::sort(sorted.begin(), sorted.end());
    size_t nq = d.queries.size();
    // The median is the element at size/2, the upper of the two middle ones for an even count:
    // sizes 10, 20, 30, 40 give 30.
    std::printf("%-8s %6zu %7.1f%% %7.1f%% %9zu %9zu %9zu %10.1f\n", d.ns.c_str(), cat->ToolMetaData.size(),
                100.0 * static_cast<double>(n1) / static_cast<double>(nq), 100.0 * static_cast<double>(n3) / static_cast<double>(nq),
                sorted.empty() ? 0 : sorted[sorted.size() / 2], sorted.empty() ? 0 : sorted.back(), nq,
                nq ? cpu * 1e6 / static_cast<double>(nq) : 0.0);
    total += nq;
    top1 += n1;
    top3 += n3;
    // The sizes themselves are pooled, so the last row's median is taken over all queries and is
    // not a median of the documents' medians.
    sizes.insert(sizes.end(), docSizes.begin(), docSizes.end());
    searchCpu += cpu;
    searches += nq;
  }
  std::sort(sizes.begin(), sizes.end());
  // Each query weighs the same here, so a document with 90 queries moves the totals nine times as
  // much as one with 10.
  std::printf("%-8s %6s %7.1f%% %7.1f%% %9zu %9zu %9zu %10.1f\n", "all", "", 100.0 * static_cast<double>(top1) / static_cast<double>(total),
              100.0 * static_cast<double>(top3) / static_cast<double>(total), sizes.empty() ? 0 : sizes[sizes.size() / 2],
              sizes.empty() ? 0 : sizes.back(), total, searches ? searchCpu * 1e6 / static_cast<double>(searches) : 0.0);
  // The wrong ones are all queries without a right first hit, including those with no hits.
  std::printf("first function labelled \"matches your words\": %zu of %zu right ones, %zu of %zu wrong ones\n", rightStrong,
              top1, wrongStrong, total - top1);
  // The scores do not affect the exit status; a caller has to read the printed figures.
  return 0;
}
