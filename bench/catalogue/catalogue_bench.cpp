// Import + index of a large generated OpenAPI document, and search latency over it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "catalogue/bm25/bm25.h"
#include "catalogue/catalogue.h"
#include "catalogue/examples/examples.h"
#include "codemode/search_docs.h"
#include "util/log.h"

namespace {

using namespace quivra;

// LargeDocument picks from these 16 nouns by i % 16, so with 1,000 paths each noun occurs in 62 or
// 63 of them and a query for one noun has many candidates to rank.
const char* kNouns[] = {"pet", "order", "user", "invoice", "shipment", "payment", "customer", "product",
                        "review", "coupon", "warehouse", "supplier", "refund", "ticket", "report", "account"};

// `n` paths, each with GET and POST, with component schemas that refer to each other in a cycle of ten.
std::string LargeDocument(int n) {
  std::string d = "openapi: 3.0.3\ninfo: {title: Big, description: A big API}\nservers: [{url: 'https://big.example.com'}]\npaths:\n";
  for (int i = 0; i < n; ++i) {
    // For i = 17 the noun is `order`, which gives the path /orders17/{id}, the operations
    // get_order17 and update_order17 and the schema M17. The number keeps names distinct where
    // nouns repeat.
    std::string noun = kNouns[i % 16];
    std::string id = std::to_string(i);
    d += "  /" + noun + "s" + id + "/{id}:\n";
    d += "    get:\n      operationId: get_" + noun + id + "\n      summary: Get a " + noun + " by id\n";
    d += "      description: Returns one " + noun + " with its details and related records.\n      tags: [" + noun + "]\n";
    d += "      parameters: [{name: id, in: path, required: true, schema: {type: string}}, {name: limit, in: query, schema: {type: integer}}]\n";
    d += "      responses:\n        '200': {description: ok, content: {application/json: {schema: {$ref: '#/components/schemas/M" + id + "'}}}}\n";
    d += "        default: {description: err, content: {application/json: {schema: {$ref: '#/components/schemas/Error'}}}}\n";
    d += "    post:\n      operationId: update_" + noun + id + "\n      summary: Update a " + noun + "\n";
    d += "      requestBody: {content: {application/json: {schema: {$ref: '#/components/schemas/M" + id + "'}}}}\n";
    d += "      responses:\n        '200': {description: ok, content: {application/json: {schema: {$ref: '#/components/schemas/M" + id + "'}}}}\n";
  }
  d += "components:\n  schemas:\n    Error: {type: object, properties: {message: {type: string}, code: {type: integer}}}\n";
  for (int i = 0; i < n; ++i) {
    std::string id = std::to_string(i);
    // Schemas refer to a neighbour within groups of ten, as resources of one area do.
    std::string next = std::to_string(i / 10 * 10 + (i + 1) % 10 < n ? i / 10 * 10 + (i + 1) % 10 : i);
    d += "    M" + id + ":\n      type: object\n      required: [id]\n      properties:\n";
    d += "        id: {type: string, format: uuid}\n        name: {type: string, description: The display name}\n";
    d += "        status: {type: string, enum: [active, inactive, archived]}\n        created: {type: string, format: date-time}\n";
    d += "        next: {$ref: '#/components/schemas/M" + next + "'}\n        items: {type: array, items: {$ref: '#/components/schemas/Error'}}\n";
  }
  return d;
}

// The size is part of the file name, so documents of different sizes do not overwrite each other.
std::string WriteDocument(int n) {
  std::string path = "/tmp/quivra_catalogue_bench_" + std::to_string(n) + ".yaml";
  // The stream is a temporary, destroyed at the end of this statement. The file is thus flushed
  // and closed before the import opens it.
  std::ofstream(path) << LargeDocument(n);
  return path;
}

// Imports one document into a fresh catalogue without building the search index, so that callers
// can time or finish the two steps separately. A failed import aborts, since no figure after it
// would mean anything.
catalogue::Catalogue Imported(const std::string& path) {
  config::Config conf;
  config::OpenApi api;
  api.FilePath = path;
  conf.OpenApiConf = config::OpenApiConfig{{api}};
  catalogue::Catalogue cat;
  if (!catalogue::LoadOpenApiSpec(conf, cat).ok()) std::abort();
  return cat;
}

void BM_ImportAndIndex(benchmark::State& state) {
  // Keeps the import's messages below error level out of the timed work.
  log::SetLevel(log::Level::Error);
  // Generating and writing the document is outside the loop; reading it back from disk is part of
  // each timed import.
  std::string path = WriteDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto conf = Imported(path);
    // The import leaves the index to the caller, so it is built here, inside the timed region.
    catalogue::BuildSearchIndex(conf);
    benchmark::DoNotOptimize(conf.BM25Search);
  }
  // Each path has a GET and a POST, so the argument 1000 stands for 2,000 functions.
  state.counters["functions"] = static_cast<double>(state.range(0) * 2);
}
BENCHMARK(BM_ImportAndIndex)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  log::SetLevel(log::Level::Error);
  // The library may call this function several times while it settles on an iteration count; being
  // static, the catalogue is imported and indexed only once.
  static auto conf = catalogue::Finish(Imported(WriteDocument(1000)));
  const char* queries[] = {"get pet by id", "update invoice", "shipment details related records", "refund"};
  size_t i = 0;
  for (auto _ : state) {
    // Cycling through the four queries makes the result an average over one-word and longer
    // searches.
    auto r = conf->BM25Search->Search(queries[i++ % 4]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMicrosecond);

// The ranking alone, without copying the matched records.
void BM_SearchRefs(benchmark::State& state) {
  log::SetLevel(log::Level::Error);
  // The same document size and queries as in BM_Search, so the difference between the two results
  // is the cost of copying the records.
  static auto conf = catalogue::Finish(Imported(WriteDocument(1000)));
  const char* queries[] = {"get pet by id", "update invoice", "shipment details related records", "refund"};
  size_t i = 0;
  for (auto _ : state) {
    auto r = conf->BM25Search->SearchRefs(queries[i++ % 4]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SearchRefs)->Unit(benchmark::kMicrosecond);

// A whole search_docs answer (search, sections, shared types, budget) over 1,000 functions.
void BM_SearchDocsAnswer(benchmark::State& state) {
  log::SetLevel(log::Level::Error);
  static config::Config conf;
  // 500 paths with two operations each make the 1,000 functions. The lambda below uses `cat`
  // without capturing it, which works only because it is static.
  static std::shared_ptr<const catalogue::Catalogue> cat = catalogue::Finish(Imported(WriteDocument(500)));
  static codemode::SearchDocs tool(
      conf, cat, [](const std::string&) { return false; },
      [](const std::string& q, size_t limit) { return cat->BM25Search->SearchHits(q, limit); },
      [](const openapi::Schema& s) {
        // A schema for which no example can be generated yields an empty string, so the answer is
        // still produced.
        auto t = examples::GenerateJSONExample(&s);
        return t ? *t : std::string();
      });
  const char* args[] = {R"({"query":"get pet by id"})", R"({"query":"update invoice"})",
                        R"({"query":"shipment details related records"})", R"({"query":"refund"})"};
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto r = tool.Handle(Context::Background(), {"search_docs", args[i++ % 4], nullptr});
    bytes += r ? r->content.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  // Taken from the catalogue and not computed from the document size, so it shows what was really
  // imported.
  state.counters["functions"] = static_cast<double>(cat->ToolMetaData.size());
}
BENCHMARK(BM_SearchDocsAnswer)->Unit(benchmark::kMicrosecond);

// `schemas` component schemas that all reach each other and `ops` operations: named types are
// rendered once per document, so this grows with operations + schemas. Peak memory is the
// process's, so run this benchmark alone (--benchmark_filter) to read it.
std::string MeshDocument(int schemas, int ops) {
  std::string d = "openapi: 3.0.3\ninfo: {title: Mesh, version: '1'}\nservers: [{url: 'https://mesh.example'}]\npaths:\n";
  for (int i = 0; i < ops; ++i) {
    std::string n = std::to_string(i);
    // Operations are spread over the schemas in turn. With 200 schemas and 1,000 operations, each
    // schema is the answer of five operations: op3, op203, op403, op603 and op803 return S3.
    d += "  /r" + n + "/{id}:\n    get:\n      operationId: op" + n +
         "\n      parameters: [{name: id, in: path, required: true, schema: {type: string}}]\n"
         "      responses:\n        '200': {description: ok, content: {application/json: {schema: {$ref: '#/components/schemas/S" +
         std::to_string(i % schemas) + "'}}}}\n";
  }
  d += "components:\n  schemas:\n";
  for (int i = 0; i < schemas; ++i) {
    // The `next` links form one ring through all schemas, S199 leading back to S0 when there are
    // 200, and this alone makes each reachable from any other. The `jump` links add shortcuts: S30
    // refers to S10, as 30 * 7 % 200 is 10.
    d += "    S" + std::to_string(i) + ":\n      type: object\n      description: Schema " + std::to_string(i) +
         "\n      properties:\n        name: {type: string}\n        next: {$ref: '#/components/schemas/S" +
         std::to_string((i + 1) % schemas) + "'}\n        jump: {type: array, items: {$ref: '#/components/schemas/S" +
         std::to_string(i * 7 % schemas) + "'}}\n";
  }
  return d;
}

void BM_ImportMutuallyReachable(benchmark::State& state) {
  log::SetLevel(log::Level::Error);
  int schemas = static_cast<int>(state.range(0)), ops = static_cast<int>(state.range(1));
  std::string path = "/tmp/quivra_catalogue_bench_mesh_" + std::to_string(schemas) + "_" + std::to_string(ops) + ".yaml";
  std::ofstream(path) << MeshDocument(schemas, ops);
  // Only the import is timed here; no search index is built.
  for (auto _ : state) {
    auto conf = Imported(path);
    benchmark::DoNotOptimize(conf.ToolMetaData);
  }
  rusage ru{};
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes. It is a high-water
  // mark that never falls, so whatever ran earlier in the process counts too.
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  // The file is written anew on each call of this function, so it can be removed as soon as the
  // loop has ended.
  std::remove(path.c_str());
}
BENCHMARK(BM_ImportMutuallyReachable)->Args({200, 1000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
